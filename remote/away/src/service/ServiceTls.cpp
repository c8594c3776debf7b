#include "service/ServiceTls.h"

#include <boost/asio/ip/address.hpp>

namespace amberglade::away::ServiceTls {

void requireVerifiedPeer(boost::asio::ssl::context& context) {
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_verify_mode(boost::asio::ssl::verify_peer);
}

void trust(boost::asio::ssl::context& context, const std::string& certificateAuthorityFile) {
    if (certificateAuthorityFile.empty()) {
        context.set_default_verify_paths();
    } else {
        context.load_verify_file(certificateAuthorityFile);
    }
}

bool isAddressLiteral(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

}  // namespace amberglade::away::ServiceTls
