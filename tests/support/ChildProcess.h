#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace amberglade::testing {

// The argv of a spawn: pointers into `arguments`, which must outlive it, ending in a null pointer.
std::vector<char*> argumentVector(const std::vector<std::string>& arguments);

// Starts a program found on PATH with its output thrown away; -1 when it could not be started.
pid_t spawnQuietly(const std::vector<std::string>& arguments, char** environment);

// Runs a program found on PATH to its end, its output (both streams) appended to `logPath`; whether
// it exited with 0.
bool runToEnd(const std::vector<std::string>& arguments, const std::string& logPath = "/dev/null");

// Whether a program of this name is on PATH.
bool isExecutableOnPath(const std::string& name);

// Asks the process to end, and kills it when it has not ended two seconds later; does nothing for
// no process (a pid of 0 or less, as a failed spawn leaves).
void endProcess(pid_t pid);

// Whether something listens on the Unix socket at `path`.
bool acceptsConnections(const std::string& path);

}  // namespace amberglade::testing
