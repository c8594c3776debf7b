/*
 * Makes a throwaway P-256 key and a certificate signed with that same key, then hands them out as
 * PEM text for TLS and as DER bytes for comparing against a pin. The certificate is filled in
 * completely before signing, and both forms are exported after it.
 */
#include "TestCertificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by length before the caller frees the BIO.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TestIdentity makeTestIdentity(const std::string& commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("EVP_EC_gen failed");
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    ASN1_TIME_set_string(X509_getm_notBefore(certificate), "260101000000Z");
    // In this two-digit form years below 50 belong to the 2000s, so 49 is the last year it can
    // express.
    ASN1_TIME_set_string(X509_getm_notAfter(certificate), "491231235959Z");
    // This name belongs to the certificate: it is edited in place and must not be freed here.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    // Signing covers the fields set above, so changing any of them afterwards would invalidate the
    // signature. The return value is the signature's size, 0 on failure.
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");

    TestIdentity identity;
    BIO* certificatePem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificatePem, certificate);
    identity.credentials.certificatePem = bioText(certificatePem);
    BIO_free(certificatePem);
    BIO* keyPem = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyPem, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.credentials.privateKeyPem = bioText(keyPem);
    BIO_free(keyPem);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
    // releases it.
    const int length = i2d_X509(certificate, &der);
    identity.certificateDer.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

}  // namespace amberglade::testing
