#include "service/ServiceTls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>

namespace amberglade::away::ServiceTls {

// The authorities of each file, read once for the process: the system's bundle holds a few hundred
// certificates, too many to parse at every reconnection. Kept to the end, shared by every context (a
// store locks itself). A file that fails to load is tried again next time.
X509_STORE* authorities(const std::string& certificateAuthorityFile) {
    static std::mutex mutex;
    static auto* stores = new std::map<std::string, X509_STORE*>();
    const std::lock_guard lock(mutex);
    if (const auto found = stores->find(certificateAuthorityFile); found != stores->end()) return found->second;
    X509_STORE* store = X509_STORE_new();
    ERR_clear_error();
    const int loaded = store == nullptr ? 0
                       : certificateAuthorityFile.empty()
                           ? X509_STORE_set_default_paths(store)
                           : X509_STORE_load_file(store, certificateAuthorityFile.c_str());
    if (loaded != 1) {
        X509_STORE_free(store);
        const auto error = static_cast<int>(ERR_get_error());
        throw boost::system::system_error(error, boost::asio::error::get_ssl_category(), "load_verify_file");
    }
    stores->emplace(certificateAuthorityFile, store);
    return store;
}

void requireVerifiedPeer(boost::asio::ssl::context& context) {
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_verify_mode(boost::asio::ssl::verify_peer);
}

void trust(boost::asio::ssl::context& context, X509_STORE* authorities) {
    SSL_CTX_set1_cert_store(context.native_handle(), authorities);
}

bool isAddressLiteral(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

}  // namespace amberglade::away::ServiceTls
