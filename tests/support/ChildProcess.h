#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace amberglade::testing {

// Starts a program found on PATH with its output thrown away; -1 when it could not be started.
pid_t spawnQuietly(const std::vector<std::string>& arguments, char** environment);

// Asks the process to end, and kills it when it has not ended two seconds later.
void endProcess(pid_t pid);

// Whether something listens on the Unix socket at `path`.
bool acceptsConnections(const std::string& path);

}  // namespace amberglade::testing
