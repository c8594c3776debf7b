#include "TestHostProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace amberglade::testing {

using namespace amberglade::identity;

HostProcess::HostProcess(const std::filesystem::path& folder) {
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    const std::string tool = AMBERGLADE_TEST_HOST;
    const std::string argument = folder.string();
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    output_ = ::fdopen(pipe[0], "r");
    readAnnouncement();
}

HostProcess::~HostProcess() {
    stop();
    if (output_) std::fclose(output_);
}

int HostProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

void HostProcess::readAnnouncement() {
    char line[4096];
    while (output_ && (port == 0 || !invitation) && std::fgets(line, sizeof line, output_)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.rfind("port ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(text.substr(5)));
        if (text.rfind("invitation ", 0) == 0) invitation = PairingInvitation::parse(text.substr(11));
    }
}

}  // namespace amberglade::testing
