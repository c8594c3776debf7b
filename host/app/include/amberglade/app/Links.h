#pragma once

#include <string>

namespace amberglade::app {

// The product's web pages, under the base URL the build was configured with.
const std::string& supportURL();
const std::string& privacyURL();
const std::string& viewerAppURL();

}  // namespace amberglade::app
