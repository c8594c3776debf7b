#include "amberglade/app/HostController.h"

#include "amberglade/app/SharedFiles.h"
#include "amberglade/core/Log.h"

#include <system_error>

namespace amberglade::app {

bool HostController::postFileWork(BlockingWorker::Job job) {
    try {
        sharing_.post(std::move(job));
        return true;
    } catch (const std::system_error& error) {
        Log::input().error("Couldn't start packing files for the Viewer: {}", error.what());
        return false;
    }
}

void HostController::offerCopiedFiles(std::vector<std::filesystem::path> files) {
    mainQueue_.assertCurrent();
    postFileWork([files = std::move(files), server = std::weak_ptr<Server>(server_)] {
        std::vector<std::filesystem::path> offered;
        for (const auto& file : files) {
            if (auto shareable = shareableURL(file)) offered.push_back(std::move(*shareable));
        }
        Log::input().info("This computer copied {} files, {} ready to offer", files.size(), offered.size());
        // Files that could not be offered are not replaced by the text that came with them.
        if (offered.empty()) return;
        if (const auto target = server.lock()) target->offerCopiedFiles(std::move(offered));
    });
}

}  // namespace amberglade::app
