/*
 * Checks device certificates at three levels: byte for byte against a template, through the
 * openssl command line, and in a real TLS 1.3 handshake. Small DER helpers cut the signed part
 * (TBS) and the serial out of a certificate, so tests can compare what depends on the key and
 * leave out the signature. The command-line tests write PEM and DER files to a temporary folder
 * and read the tool's output back. The handshake test loads two identities into OpenSSL contexts,
 * joins them in memory and compares the key hashes that both ends see.
 */
#include "amberglade/identity/DER.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/KeyHash.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::fromHex;
using testing::hex;
using testing::run;
using testing::TemporaryFolder;
using testing::writeFile;

// A fixed private key makes the expected public key, hash and serial the same on every run.
const std::string rfcScalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

// Header and content sizes of the DER element at `offset`.
struct Element {
    std::size_t headerSize;
    std::size_t contentSize;
    std::size_t size() const { return headerSize + contentSize; }
};

// Reads the length after a one-byte tag. Below 0x80 the byte is the length itself; otherwise its
// low seven bits count the big-endian length bytes that follow, so 30 82 01 2e gives a header of 4
// and a content of 302. The offset must be that of a tag with its whole header present.
Element elementAt(ByteView der, std::size_t offset) {
    const std::uint8_t first = der[offset + 1];
    if (first < 0x80) return {2, first};
    std::size_t length = 0;
    for (std::size_t i = 0; i < (first & 0x7Fu); ++i) length = length << 8 | der[offset + 2 + i];
    return {2 + (first & 0x7Fu), length};
}

// Steps over the outer SEQUENCE header and copies its first element together with that element's
// own header.
Bytes tbsOf(ByteView certificate) {
    const std::size_t offset = elementAt(certificate, 0).headerSize;
    return Bytes(certificate.begin() + offset, certificate.begin() + offset + elementAt(certificate, offset).size());
}

// The serial INTEGER's content: the second element of the TBS.
Bytes serialOf(ByteView certificate) {
    // The copy still starts with the TBS header, so the walk begins by stepping over it.
    const Bytes tbs = tbsOf(certificate);
    std::size_t offset = elementAt(tbs, 0).headerSize;
    offset += elementAt(tbs, offset).size();  // version
    const Element serial = elementAt(tbs, offset);
    return Bytes(tbs.begin() + offset + serial.headerSize, tbs.begin() + offset + serial.size());
}

std::string textHex(std::string_view text) { return hex(bytesOf(text)); }

// Fits 15-byte names alone, because the lengths are written out: 0x0f for the text, then 5 + 2 +
// 15 = 0x16, 0x18 and 0x1a for the structures around it.
std::string nameHex(std::string_view commonName) {
    return "301a311830160603550403"
           "0c0f" +
           textHex(commonName);
}

TEST(DeviceIdentity, HostCertificateFollowsTheTemplateByteForByte) {
    const auto key = P256PrivateKey::fromRawRepresentation(fromHex(rfcScalar));
    const DeviceIdentity identity(key, "Amberglade Host");
    const Bytes& der = identity.certificate().der();

    // Rebuilds the serial independently: the first 16 bytes of the key hash with the top bit
    // cleared, which keeps the INTEGER positive without a padding byte. A zero first byte would be
    // dropped by the encoder, and the fixed 0210 header below would no longer match.
    Bytes serial = identity.publicKeyHash();
    serial.resize(16);
    serial[0] &= 0x7F;
    ASSERT_NE(serial[0], 0) << "the fixed key is meant to give a 16-byte serial";

    // The content adds up to 0xd6 = 214 bytes: version 5, serial 18, algorithm 12, issuer 28,
    // validity 32, subject 28 and key info 91.
    const std::string expectedTbs =
        "3081d6"
        "a003020102"
        "0210" +
        hex(serial) + "300a06082a8648ce3d040302" + nameHex("Amberglade Host") + "301e170d" + textHex("260101000000Z") +
        "170d" + textHex("491231235959Z") + nameHex("Amberglade Host") +
        "3059301306072a8648ce3d020106082a8648ce3d030107034200" + hex(key.publicKeyX963());
    EXPECT_EQ(hex(tbsOf(der)), expectedTbs);

    // Around the signature stand 4 bytes of outer header, 217 of TBS, 12 of algorithm and 3 of BIT
    // STRING header, 236 in all. A signature of 70 to 72 bytes brings that to 306 to 308.
    EXPECT_GE(der.size(), 306u);
    EXPECT_LE(der.size(), 308u);
    const std::string all = hex(der);
    EXPECT_EQ(all.substr(0, 6), "308201");
    // Counted in hex digits, not bytes: 8 for the outer header plus 434 for the TBS gives 442. For
    // a certificate of 307 bytes the signature is then 307 - 221 - 12 - 3 = 71 bytes, and the BIT
    // STRING length is 72, as it includes the unused-bits byte.
    const std::size_t afterTbs = 8 + expectedTbs.size();
    const std::size_t signatureSize = der.size() - afterTbs / 2 - 12 - 3;
    EXPECT_EQ(all.substr(afterTbs, 24 + 6),
              "300a06082a8648ce3d040302"
              "03" +
                  hex(Bytes{std::uint8_t(signatureSize + 1)}) + "00");
}

TEST(DeviceIdentity, SameKeyGivesTheSameCertificateUpToItsSignature) {
    const auto key = P256PrivateKey::generateCompactRepresentable();
    const Bytes first = DeviceIdentity::makeCertificate(key, "Amberglade Host");
    const Bytes second = DeviceIdentity::makeCertificate(key, "Amberglade Host");
    // Whole certificates are not compared, since two signatures by one key over the same data may
    // differ.
    EXPECT_EQ(tbsOf(first), tbsOf(second));

    // Under the same name a different key must still give a different serial, because the serial
    // comes from the key hash.
    const auto other = P256PrivateKey::generateCompactRepresentable();
    EXPECT_NE(serialOf(DeviceIdentity::makeCertificate(other, "Amberglade Host")), serialOf(first));
}

TEST(DeviceIdentity, SerialLosesALeadingZeroByte) {
    // About one key in 128 has a key hash starting 0x00 or 0x80.
    std::optional<P256PrivateKey> found;
    // At odds of 1 in 128 per key, 5000 tries practically cannot miss, while the bound still ends
    // the loop if the serial rule breaks. The name "x" has no influence on the key hash.
    for (int i = 0; i < 5000 && !found; ++i) {
        auto key = P256PrivateKey::generateCompactRepresentable();
        if ((DeviceIdentity(key, "x").publicKeyHash()[0] & 0x7F) == 0) found = key;
    }
    ASSERT_TRUE(found);
    const DeviceIdentity identity(*found, "Amberglade Host");
    const Bytes hash = identity.publicKeyHash();
    const Bytes serial = serialOf(identity.certificate().der());
    // Once the first byte is masked to zero, the second decides. A hash starting 80 9c gives 00
    // 9c, since the zero is still needed to keep the number positive; one starting 80 1c gives 1c
    // alone.
    if (hash[1] & 0x80) {
        EXPECT_EQ(hex(serial), "00" + hex(ByteView(hash).subspan(1, 15)));
    } else {
        EXPECT_EQ(hex(serial), hex(ByteView(hash).subspan(1, 15)));
    }
}

TEST(DeviceIdentity, CommonNamesOfAnyLength) {
    const auto key = P256PrivateKey::generateCompactRepresentable();
    TemporaryFolder folder;

    const std::string empty = hex(DeviceIdentity::makeCertificate(key, ""));
    // With no text the lengths shrink to 7, 9 and 11 around an empty UTF8String (0c00). The
    // trailing 301e is the start of the validity, which shows that the issuer ends right there.
    EXPECT_NE(empty.find("300b3109300706035504030c00301e"), std::string::npos);

    // 121 is the shortest name that pushes the innermost SEQUENCE to 5 + 2 + 121 = 128 bytes, the
    // first length needing the long form. The outer ones follow with 131 (0x83) and 134 (0x86).
    const std::string longName(121, 'n');
    const Bytes longCertificate = DeviceIdentity::makeCertificate(key, longName);
    const std::string longHex = hex(longCertificate);
    EXPECT_EQ(hex(tbsOf(longCertificate)).substr(0, 4), "3082");
    EXPECT_NE(longHex.find("308186318183308180060355040"
                           "30c79" +
                           textHex(longName)),
              std::string::npos);

    writeFile(folder / "long.der", longCertificate);
    // Having openssl parse the file shows that the nested long-form lengths agree with one
    // another.
    const auto subject = run("openssl x509 -inform DER -in " + (folder / "long.der").string() + " -noout -subject");
    EXPECT_EQ(subject.exitCode, 0);
    EXPECT_NE(subject.output.find(longName), std::string::npos);
}

TEST(DeviceIdentity, OpenSslSeesASelfSignedP256CertificateWithTheSameKeyHash) {
    const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Amberglade Host");
    TemporaryFolder folder;
    const std::string pem = (folder / "host.pem").string();
    const std::string der = (folder / "host.der").string();
    writeFile(pem, identity.certificate().pem());
    writeFile(der, identity.certificate().der());

    // The certificate acts as its own trust anchor. OpenSSL does not check the signature of a
    // self-signed anchor unless given -check_ss_sig, and -no_check_time keeps the result
    // independent of the machine's clock.
    const auto verified = run("openssl verify -check_ss_sig -no_check_time -CAfile " + pem + " " + pem);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(verified.output, pem + ": OK\n");

    const auto text = run("openssl x509 -inform DER -in " + der + " -noout -text");
    ASSERT_EQ(text.exitCode, 0);
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                                 "Issuer: CN = Amberglade Host", "Subject: CN = Amberglade Host",
                                 "Not Before: Jan  1 00:00:00 2026 GMT", "Not After : Dec 31 23:59:59 2049 GMT",
                                 "Public Key Algorithm: id-ecPublicKey", "ASN1 OID: prime256v1", "NIST CURVE: P-256"}) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(text.output.find("X509v3 extensions"), std::string::npos);

    // The exit code of a pipeline is that of its last command, here cmp, so zero means that both
    // forms hold the same bytes.
    const auto pemAsDer = run("openssl x509 -in " + pem + " -outform DER | cmp -s - " + der);
    EXPECT_EQ(pemAsDer.exitCode, 0) << "PEM and DER forms differ";

    // The key hash: SHA-256 of the last 65 bytes of the key info, the uncompressed point.
    const auto hash = run("openssl x509 -inform DER -in " + der +
                          " -noout -pubkey | openssl pkey -pubin -outform DER | tail -c 65 | openssl dgst -sha256 -r");
    ASSERT_EQ(hash.exitCode, 0);
    // The -r format puts the digest first, and SHA-256 takes 64 hex digits; the file name after it
    // is cut off.
    EXPECT_EQ(hash.output.substr(0, 64), hex(identity.publicKeyHash()));
}

// Loads a device's TLS material as a TLS stack would, from its PEM texts.
void presentIdentity(SSL_CTX* context, const DeviceIdentity& identity) {
    // A memory BIO reads from the caller's buffer without copying it, so the text is kept in a
    // local that outlives the parsing.
    const std::string certificatePem = identity.certificate().pem();
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const std::string& keyPem = identity.identity().privateKeyPem();
    bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(certificate && key);
    EXPECT_EQ(SSL_CTX_use_certificate(context, certificate), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context, key), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(context), 1);
    // The context took its own references above, so these give up only the ones held here.
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// Feeds the peer's certificate to KeyHash as a chain of one, or gives nothing if the peer sent
// none. The X509 is borrowed from the connection and must not be freed here, whereas i2d_X509
// allocates the DER buffer, which has to go back through OPENSSL_free.
std::optional<Bytes> peerKeyHash(SSL* ssl) {
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer) return std::nullopt;
    unsigned char* der = nullptr;
    const int length = i2d_X509(peer, &der);
    const Bytes bytes(der, der + length);
    OPENSSL_free(der);
    const ByteView chain[] = {bytes};
    return KeyHash::ofLeaf(chain);
}

TEST(DeviceIdentity, TlsHandshakeWithBothEndsPresentingTheirIdentity) {
    const DeviceIdentity host(P256PrivateKey::generateCompactRepresentable(), "Amberglade Host");
    const DeviceIdentity viewer(P256PrivateKey::generateCompactRepresentable(), "Viewer");

    // Peers are recognised by key hash, so both ends accept any certificate in the handshake.
    const auto acceptAny = [](int, X509_STORE_CTX*) { return 1; };
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* context : {serverContext, clientContext}) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        // A server asks for a client certificate only with SSL_VERIFY_PEER, and the second flag
        // makes it fail when the client sends none. Without them the viewer's identity would never
        // reach the host.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
    }
    presentIdentity(serverContext, host);
    presentIdentity(clientContext, viewer);

    SSL* server = SSL_new(serverContext);
    SSL* client = SSL_new(clientContext);
    BIO* serverSide = nullptr;
    BIO* clientSide = nullptr;
    // Whatever one half of the pair is given to write becomes readable on the other, so the
    // handshake needs no sockets or threads. A size of 0 picks the default buffer.
    ASSERT_EQ(BIO_new_bio_pair(&serverSide, 0, &clientSide, 0), 1);
    // One BIO serves for both reading and writing, and the SSL object takes it over, so SSL_free
    // releases it later.
    SSL_set_bio(server, serverSide, serverSide);
    SSL_set_bio(client, clientSide, clientSide);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);

    bool done = false;
    // Nothing blocks: a call runs until it needs bytes the other end has not sent, then returns
    // without success. Taking turns moves both forward, and an end that has finished keeps
    // returning 1. The limit of 20 rounds turns a stuck handshake into a failure instead of a
    // hang.
    for (int round = 0; round < 20 && !done; ++round) {
        const int clientResult = SSL_do_handshake(client);
        const int serverResult = SSL_do_handshake(server);
        done = clientResult == 1 && serverResult == 1;
    }
    ASSERT_TRUE(done) << ERR_error_string(ERR_get_error(), nullptr);
    // The hashes cross over: the client sees the host's certificate and the server sees the
    // viewer's.
    EXPECT_EQ(peerKeyHash(client), host.publicKeyHash());
    EXPECT_EQ(peerKeyHash(server), viewer.publicKeyHash());

    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
}

TEST(DeviceIdentity, KeyHashIsSha256OfTheUncompressedPoint) {
    const auto key = P256PrivateKey::fromRawRepresentation(fromHex(rfcScalar));
    TemporaryFolder folder;
    // The file holds the raw point, 0x04 followed by the two 32-byte coordinates, so openssl
    // computes the expected digest without going through a certificate.
    writeFile(folder / "point", key.publicKeyX963());
    const auto digest = run("openssl dgst -sha256 -r " + (folder / "point").string());
    EXPECT_EQ(digest.output.substr(0, 64), hex(DeviceIdentity(key, "Amberglade Host").publicKeyHash()));
}

}  // namespace
}  // namespace amberglade
