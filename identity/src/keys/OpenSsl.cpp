/*
 * Turns OpenSSL's error queue and memory BIOs into strings.
 */
#include "keys/OpenSsl.h"

namespace amberglade::identity::openssl {

std::string takeError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string contents(BIO* bio) {
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied out; an empty BIO gives an empty string.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace amberglade::identity::openssl
