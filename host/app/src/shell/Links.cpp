#include "amberglade/app/Links.h"

namespace amberglade::app {

// Checked when the build is configured: https and a host, without a path.
static constexpr const char* webPagesBaseURL = AMBERGLADE_WEB_PAGES_BASE_URL;

const std::string& supportURL() {
    static const std::string url = std::string(webPagesBaseURL) + "/support";
    return url;
}

const std::string& privacyURL() {
    static const std::string url = std::string(webPagesBaseURL) + "/privacy";
    return url;
}

const std::string& viewerAppURL() {
    static const std::string url = std::string(webPagesBaseURL) + "/ios";
    return url;
}

}  // namespace amberglade::app
