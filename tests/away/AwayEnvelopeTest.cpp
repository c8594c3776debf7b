/*
 * Checks that a sealed envelope opens only with the right label, sender and recipient, that
 * damaged input and bad keys give the expected kind of error, and that offers and answers survive
 * the round trip. The fixture supplies fresh key pairs, and a helper turns each expected refusal
 * into a check on the error kind. Two outside references back this up: published HPKE vectors,
 * found through the package manager's file list, and a JavaScript implementation run under node.
 * Binary values travel to and from these references as hex text, and comparisons in hex also keep
 * failure messages readable.
 */
#include "HelperMissing.h"
#include "amberglade/away/AwayEnvelope.h"
#include "amberglade/away/Hpke.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::away {
namespace {

using identity::P256PrivateKey;
using Kind = EnvelopeError::Kind;

// Writes two lowercase digits per byte, high half first, so 0x0A becomes "0a" and leading zeros
// are kept.
std::string hexOf(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// Reverses hexOf: "0aff" gives {0x0A, 0xFF}. Text that does not start with a hex digit at a pair
// makes std::stoul throw.
Bytes bytesOfHex(const std::string& text) {
    Bytes bytes;
    // The bound is written as i + 1 < size because size() - 1 would wrap around on empty text. A
    // last digit without a partner is dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Copies nothing, so the view is good only as long as the text behind it.
ByteView viewOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// What a program wrote to its standard output, or none when it could not run or failed.
std::optional<std::string> outputOf(const std::string& command) {
    // popen runs the command through the shell, which is why callers can put redirections such as
    // 2>/dev/null in it.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char chunk[4096];
    while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
    // A non-zero status covers a program that failed and one the shell could not find. A program
    // that succeeds without printing gives an empty string, not nullopt.
    if (::pclose(pipe) != 0) return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

// The public key is computed from the key above it. Members are initialized in order of
// declaration, so the two must not change places.
struct Device {
    P256PrivateKey key = P256PrivateKey::generateCompactRepresentable();
    Bytes publicKey = key.publicKeyX963();
};

// Passes only if the operation throws an EnvelopeError equal to one of the given kind. Another
// type of exception is not caught here and fails the test through GoogleTest.
template <class Operation>
void expectEnvelopeError(Kind kind, Operation&& operation) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const EnvelopeError& error) {
        EXPECT_EQ(error, EnvelopeError(kind)) << error.what();
    }
}

// GoogleTest builds a new fixture for each test, so the three key pairs are drawn anew each time.
// In most of the tests below the viewer seals for the mac, and the stranger takes the place of one
// of them.
class AwayEnvelopeTest : public ::testing::Test {
protected:
    Device mac;
    Device viewer;
    Device stranger;
    const Bytes body = bytesOf(R"({"version":1,"note":"a small body"})");
};

TEST_F(AwayEnvelopeTest, OpensWhatWasSealedWithTheSameLabelOnly) {
    struct Case {
        std::string_view sealedWith;
        std::string_view openedWith;
        bool opens;
    };
    const Case cases[] = {
        {AwayEnvelope::offerInfo, AwayEnvelope::offerInfo, true},
        {AwayEnvelope::answerInfo, AwayEnvelope::answerInfo, true},
        {AwayEnvelope::offerInfo, AwayEnvelope::answerInfo, false},
        {AwayEnvelope::answerInfo, AwayEnvelope::offerInfo, false},
    };
    // Pins the lengths of the labels. Both sides must use the same bytes, as the label goes into
    // the computation and a changed one would no longer open the other side's messages.
    EXPECT_EQ(AwayEnvelope::offerInfo.size(), 19u);
    EXPECT_EQ(AwayEnvelope::answerInfo.size(), 20u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sealedWith) + " / " + std::string(c.openedWith));
        const Bytes sealed = AwayEnvelope::seal(body, mac.publicKey, viewer.key, c.sealedWith);
        // The layout is a 65-byte ephemeral public key, the ciphertext, which is as long as the
        // body, and a 16-byte tag. The 35-byte body here gives 65 + 35 + 16 = 116 bytes.
        ASSERT_EQ(sealed.size(), 65 + body.size() + 16);
        // 0x04 marks an uncompressed point, so the ephemeral key stands at the very front with no
        // header before it.
        EXPECT_EQ(sealed[0], 0x04);
        if (c.opens) {
            EXPECT_EQ(AwayEnvelope::open(sealed, viewer.publicKey, mac.key, c.openedWith), body);
        } else {
            // Keys and bytes are all correct here. A label mismatch alone must fail, and with the
            // same kind of error as a wrong key.
            expectEnvelopeError(Kind::authenticationFailed,
                                [&] { AwayEnvelope::open(sealed, viewer.publicKey, mac.key, c.openedWith); });
        }
    }
}

TEST_F(AwayEnvelopeTest, EverySealDrawsAFreshEphemeralKey) {
    const Bytes first = AwayEnvelope::seal(body, mac.publicKey, viewer.key, AwayEnvelope::offerInfo);
    const Bytes second = AwayEnvelope::seal(body, mac.publicKey, viewer.key, AwayEnvelope::offerInfo);
    // Compares the ephemeral keys on their own first: the whole messages would differ even if only
    // the ciphertext did.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 65), Bytes(second.begin(), second.begin() + 65));
    EXPECT_NE(first, second);
    EXPECT_EQ(AwayEnvelope::open(first, viewer.publicKey, mac.key, AwayEnvelope::offerInfo), body);
    EXPECT_EQ(AwayEnvelope::open(second, viewer.publicKey, mac.key, AwayEnvelope::offerInfo), body);
}

TEST_F(AwayEnvelopeTest, OpensOnlyForTheRightSenderAndRecipient) {
    const Bytes sealed = AwayEnvelope::seal(body, mac.publicKey, viewer.key, AwayEnvelope::offerInfo);
    // The first case names the wrong sender, the second uses the wrong recipient's private key.
    // Both give the same kind, so the error does not tell which side was wrong.
    expectEnvelopeError(Kind::authenticationFailed,
                        [&] { AwayEnvelope::open(sealed, stranger.publicKey, mac.key, AwayEnvelope::offerInfo); });
    expectEnvelopeError(Kind::authenticationFailed,
                        [&] { AwayEnvelope::open(sealed, viewer.publicKey, stranger.key, AwayEnvelope::offerInfo); });
    // Sealed by the stranger, who knows the host's public key, it does not pass as the Viewer's.
    const Bytes forged = AwayEnvelope::seal(body, mac.publicKey, stranger.key, AwayEnvelope::offerInfo);
    expectEnvelopeError(Kind::authenticationFailed,
                        [&] { AwayEnvelope::open(forged, viewer.publicKey, mac.key, AwayEnvelope::offerInfo); });
}

TEST_F(AwayEnvelopeTest, RefusesChangedAndShortMessages) {
    const Bytes sealed = AwayEnvelope::seal(body, mac.publicKey, viewer.key, AwayEnvelope::offerInfo);
    // In the point's prefix, in its X coordinate, in the ciphertext and in the tag.
    for (const std::size_t position : {std::size_t{0}, std::size_t{10}, std::size_t{65}, sealed.size() - 1}) {
        SCOPED_TRACE(position);
        Bytes changed = sealed;
        // Flips a single bit. At position 0 this turns the prefix 0x04 into 0x05, which is no
        // valid point, yet the expected kind is authenticationFailed: invalidPublicKey is kept for
        // keys the caller passes in, not for the one inside the message.
        changed[position] ^= 0x01;
        expectEnvelopeError(Kind::authenticationFailed,
                            [&] { AwayEnvelope::open(changed, viewer.publicKey, mac.key, AwayEnvelope::offerInfo); });
    }

    // The line runs between 65 and 66 bytes. A message that ends with the ephemeral key is
    // malformed; one byte more counts as a ciphertext that fails to authenticate, even though a
    // full tag would need 81 bytes.
    struct Case {
        std::size_t size;
        Kind kind;
    };
    // Up to 80 bytes there is no room for the 16-byte tag after any ciphertext worth opening.
    const Case cases[] = {{0, Kind::malformed},
                          {1, Kind::malformed},
                          {65, Kind::malformed},
                          {66, Kind::authenticationFailed},
                          {80, Kind::authenticationFailed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The min keeps the end iterator inside the message should a case ever be longer than it.
        // The sizes here stay below 116, so resize adds no filler bytes.
        Bytes truncated(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(std::min(c.size, sealed.size())));
        truncated.resize(c.size, 0x5A);
        expectEnvelopeError(c.kind,
                            [&] { AwayEnvelope::open(truncated, viewer.publicKey, mac.key, AwayEnvelope::offerInfo); });
    }
}

TEST_F(AwayEnvelopeTest, TakesPublicKeysOnlyAsUncompressedPointsOnTheCurve) {
    const Bytes& valid = mac.publicKey;
    // Changes only the first byte, leaving length and coordinates valid, so the prefix is the one
    // reason for a refusal.
    auto withPrefix = [&](std::uint8_t prefix) {
        Bytes key = valid;
        key[0] = prefix;
        return key;
    };
    Bytes offCurve = valid;
    // Changes the lowest bit of Y and leaves X alone. An X coordinate fits at most two Y values,
    // so the altered point is off the curve in all but a negligible case.
    offCurve.back() ^= 0x01;
    Bytes longer = valid;
    longer.push_back(0);
    Bytes compressed(valid.begin(), valid.begin() + 33);
    // Builds the correct compressed form of the same key: 0x02 for an even Y, 0x03 for an odd one.
    // A Y ending in 0x37 gives 0x03. It is therefore refused for its form, not for its value.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (valid.back() & 1));
    // Prefix and length are right, so only a check of the curve equation can refuse this one: (0,
    // 0) does not satisfy it on P-256.
    Bytes origin(65, 0);
    origin[0] = 0x04;

    struct Case {
        const char* name;
        Bytes key;
    };
    const Case cases[] = {
        {"prefix 0x00", withPrefix(0x00)},
        {"prefix 0x02", withPrefix(0x02)},
        {"prefix 0x03", withPrefix(0x03)},
        {"prefix 0x06", withPrefix(0x06)},
        {"off the curve", offCurve},
        {"zero coordinates", origin},
        {"66 bytes", longer},
        {"80 bytes", Bytes(80, 0x04)},
        {"64 bytes without prefix", Bytes(valid.begin() + 1, valid.end())},
        {"compressed", compressed},
        {"empty", Bytes{}},
    };
    // A good envelope from the viewer to the mac, so that in the loop the open can fail only
    // because of the sender key it is given.
    const Bytes sealed = AwayEnvelope::seal(body, mac.publicKey, viewer.key, AwayEnvelope::answerInfo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each bad key is tried in both places where a caller passes a public key: as the
        // recipient when sealing and as the sender when opening.
        expectEnvelopeError(Kind::invalidPublicKey,
                            [&] { AwayEnvelope::seal(body, c.key, viewer.key, AwayEnvelope::answerInfo); });
        expectEnvelopeError(Kind::invalidPublicKey,
                            [&] { AwayEnvelope::open(sealed, c.key, mac.key, AwayEnvelope::answerInfo); });
    }
}

TEST_F(AwayEnvelopeTest, SealsAndOpensOffersAndAnswers) {
    using connectivity::PathDescription;
    using CandidateKind = PathDescription::Candidate::Kind;
    const AwayOffer offer(
        PathDescription{
            "Vw3rFr4g", "0123456789abcdefghijklmn", {{CandidateKind::host, "127.0.0.1", 50000, 2130706431}}},
        identity::Date{787654321.5}, "0ldFr4g1");
    // The answer is built from the offer it replies to. Its empty candidate list also checks that
    // a description without candidates survives the round trip.
    const AwayAnswer answer(PathDescription{"M4cFr4g8", "nmlkjihgfedcba9876543210", {}}, offer);

    const Bytes sealedOffer = AwayEnvelope::seal(offer, mac.publicKey, viewer.key, AwayEnvelope::offerInfo);
    EXPECT_EQ(AwayEnvelope::openOffer(sealedOffer, viewer.publicKey, mac.key, AwayEnvelope::offerInfo), offer);
    // Answers travel the other way, sealed with the mac's key for the viewer, so the key arguments
    // change places compared with the offer above.
    const Bytes sealedAnswer = AwayEnvelope::seal(answer, viewer.publicKey, mac.key, AwayEnvelope::answerInfo);
    EXPECT_EQ(AwayEnvelope::openAnswer(sealedAnswer, mac.publicKey, viewer.key, AwayEnvelope::answerInfo), answer);

    // Sender and recipient are right for this sealed offer. The answer label is what makes it
    // fail, before its body is decoded.
    expectEnvelopeError(Kind::authenticationFailed, [&] {
        AwayEnvelope::openAnswer(sealedOffer, viewer.publicKey, mac.key, AwayEnvelope::answerInfo);
    });
    // A body that authenticates but is no offer fails in decoding.
    const Bytes notAnOffer = AwayEnvelope::seal(bytesOf("[1,2]"), mac.publicKey, viewer.key, AwayEnvelope::offerInfo);
    EXPECT_THROW(AwayEnvelope::openOffer(notAnOffer, viewer.publicKey, mac.key, AwayEnvelope::offerInfo),
                 MessageDecodingError);
}

TEST_F(AwayEnvelopeTest, RefusesEphemeralScalarsOutsideTheGroup) {
    // The order of the P-256 group. A private scalar must lie between 1 and this value minus 1.
    const Bytes order = bytesOfHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // Zero and the order itself sit just outside the range at either end; the other two have the
    // wrong length. Bytes(31, 1) with round brackets means 31 bytes of value 1, not a list of two
    // bytes.
    for (const Bytes& scalar : {Bytes(32, 0), order, Bytes(31, 1), Bytes(33, 1)}) {
        SCOPED_TRACE(hexOf(scalar));
        expectEnvelopeError(Kind::invalidPrivateKey, [&] {
            AwayEnvelope::sealWithEphemeralKey(body, mac.publicKey, viewer.key, AwayEnvelope::offerInfo, scalar);
        });
    }
}

// The entry of the published HPKE test vectors for this suite in authenticated mode.
struct Vector {
    // authModeVector fills these by position and they share one type, so a changed order here
    // would still compile and would mix up the values.
    Bytes info, skRm, skSm, skEm, pkRm, pkSm, enc, sharedSecret, key, baseNonce, aad, plaintext, ciphertext;
};

// Asks the package manager which files the package installed and picks the vectors by the end of
// their path, so the folder they are installed in does not matter. Gives nullopt when dpkg fails
// or no line matches.
std::optional<std::filesystem::path> vectorFile() {
    const auto listing = outputOf("dpkg -L golang-github-cloudflare-circl-dev 2>/dev/null");
    if (!listing) return std::nullopt;
    const std::string suffix = "/hpke/testdata/vectors_v08_779d028.json";
    std::size_t start = 0;
    while (start < listing->size()) {
        std::size_t end = listing->find('\n', start);
        // outputOf strips the final newline, so the last path has none and runs to the end of the
        // text.
        if (end == std::string::npos) end = listing->size();
        const std::string line = listing->substr(start, end - start);
        // The size test must come first: for a line shorter than the suffix the unsigned
        // subtraction would wrap around.
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return line;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<Vector> authModeVector() {
    const auto file = vectorFile();
    if (!file) return std::nullopt;
    std::ifstream stream(*file);
    const nlohmann::json entries = nlohmann::json::parse(stream);
    for (const nlohmann::json& entry : entries) {
        // All four values must match. An entry for the same mode with other algorithms would hold
        // different bytes and fail every comparison.
        if (entry["mode"] != 2 || entry["kem_id"] != 16 || entry["kdf_id"] != 1 || entry["aead_id"] != 2) continue;
        auto hex = [&](const char* key) { return bytesOfHex(entry[key].get<std::string>()); };
        // The first encryption of the entry is the one to take, because sealFirst and openFirst
        // handle the first message of a context.
        const nlohmann::json& first = entry["encryptions"][0];
        auto encryption = [&](const char* key) { return bytesOfHex(first[key].get<std::string>()); };
        return Vector{hex("info"),
                      hex("skRm"),
                      hex("skSm"),
                      hex("skEm"),
                      hex("pkRm"),
                      hex("pkSm"),
                      hex("enc"),
                      hex("shared_secret"),
                      hex("key"),
                      hex("base_nonce"),
                      encryption("aad"),
                      encryption("plaintext"),
                      encryption("ciphertext")};
    }
    return std::nullopt;
}

TEST(HpkeVectors, MatchThePublishedAuthModeVector) {
    const auto vector = authModeVector();
    // Missing vectors fail the test instead of skipping it. GTEST_FAIL also returns, so the vector
    // can be dereferenced from here on.
    if (!vector) GTEST_FAIL() << "the HPKE vectors are missing: scripts/install-deps installs them";

    // Passing in the vector's ephemeral private key replaces the random draw, which makes the
    // result repeatable and comparable byte for byte.
    const hpke::SenderSetup sender = hpke::setUpAuthSender(vector->pkRm, vector->skSm, vector->info, vector->skEm);
    // The intermediate values are compared before the ciphertext, so a failure shows at which step
    // the computation departs from the vector.
    EXPECT_EQ(hexOf(sender.encapsulatedKey), hexOf(vector->enc));
    EXPECT_EQ(hexOf(sender.context.sharedSecret), hexOf(vector->sharedSecret));
    EXPECT_EQ(hexOf(sender.context.key), hexOf(vector->key));
    EXPECT_EQ(hexOf(sender.context.baseNonce), hexOf(vector->baseNonce));
    EXPECT_EQ(hexOf(hpke::sealFirst(sender.context, vector->plaintext, vector->aad)), hexOf(vector->ciphertext));

    // The recipient works from the encapsulated key and its own private key, and must arrive at
    // the same secret, key and nonce as the sender.
    const hpke::Context recipient = hpke::setUpAuthRecipient(vector->enc, vector->skRm, vector->pkSm, vector->info);
    EXPECT_EQ(hexOf(recipient.sharedSecret), hexOf(vector->sharedSecret));
    EXPECT_EQ(hexOf(recipient.key), hexOf(vector->key));
    EXPECT_EQ(hexOf(recipient.baseNonce), hexOf(vector->baseNonce));
    EXPECT_EQ(hexOf(hpke::openFirst(recipient, vector->ciphertext, vector->aad)), hexOf(vector->plaintext));

    // The envelope is the same computation without associated data, on identity keys.
    const std::string info = stringOf(vector->info);
    const P256PrivateKey senderKey = P256PrivateKey::fromRawRepresentation(vector->skSm);
    const P256PrivateKey recipientKey = P256PrivateKey::fromRawRepresentation(vector->skRm);
    const Bytes sealed =
        AwayEnvelope::sealWithEphemeralKey(vector->plaintext, vector->pkRm, senderKey, info, vector->skEm);
    Bytes expected = vector->enc;
    // The vector's own ciphertext was made with associated data, so it cannot serve here. The
    // expected one is computed again without it, from the sender context already checked against
    // the vector above.
    const Bytes ciphertext = hpke::sealFirst(sender.context, vector->plaintext);
    expected.insert(expected.end(), ciphertext.begin(), ciphertext.end());
    EXPECT_EQ(hexOf(sealed), hexOf(expected));
    EXPECT_EQ(AwayEnvelope::open(sealed, vector->pkSm, recipientKey, info), vector->plaintext);
}

// @hpke/core under node, installed into the build tree by scripts/install-deps.
class HpkeCrossCheck : public AwayEnvelopeTest {
protected:
    void SetUp() override {
        // The environment variable takes precedence over the folder compiled in as HPKE_JS_DIR.
        const char* chosen = std::getenv("AMBERGLADE_HPKE_JS");
        const std::filesystem::path folder =
            chosen ? std::filesystem::path(chosen) : std::filesystem::path(HPKE_JS_DIR);
        module_ = folder / "node_modules/@hpke/core/esm/mod.js";
        if (std::system("node --version >/dev/null 2>&1") != 0) HELPER_MISSING() << "node is not installed";
        if (!std::filesystem::exists(module_)) HELPER_MISSING() << "@hpke/core is not installed at " << folder;
    }

    // Runs the script with the module path, an operation and its hex arguments, and decodes the
    // hex it prints. nullopt means the script ended with an error, which is also how a refusal to
    // open shows. Arguments are joined without quotes, so they must be free of spaces and shell
    // characters, and an empty one would vanish and shift those after it.
    std::optional<Bytes> node(const std::vector<std::string>& arguments) const {
        std::string command = "node '" AWAY_TEST_SOURCE_DIR "/hpke_cross_check.mjs' '" + module_.string() + "'";
        for (const std::string& argument : arguments) command += " " + argument;
        command += " 2>/dev/null";
        const auto output = outputOf(command);
        if (!output) return std::nullopt;
        return bytesOfHex(*output);
    }

    static std::string rawHex(const P256PrivateKey& key) {
        // Kept in a named buffer so that wipe can clear it once the hex text has been made.
        Bytes raw = key.rawRepresentation();
        std::string text = hexOf(raw);
        wipe(raw);
        return text;
    }

    std::filesystem::path module_;
};

// Tests both directions with the roles swapped: the viewer seals here and node opens as the mac,
// then node seals as the mac and the viewer opens here. The successful open also shows that node
// works, which gives the refusal of the wrong sender at the end its meaning.
TEST_F(HpkeCrossCheck, BothImplementationsOpenWhatTheOtherSealed) {
    for (const std::string_view info : {AwayEnvelope::offerInfo, AwayEnvelope::answerInfo}) {
        SCOPED_TRACE(info);
        const Bytes ours = AwayEnvelope::seal(body, mac.publicKey, viewer.key, info);
        EXPECT_EQ(node({"open", rawHex(mac.key), hexOf(mac.publicKey), hexOf(viewer.publicKey), hexOf(viewOf(info)),
                        hexOf(ours)}),
                  body);

        const auto theirs = node(
            {"seal", hexOf(viewer.publicKey), rawHex(mac.key), hexOf(mac.publicKey), hexOf(viewOf(info)), hexOf(body)});
        // Must be fatal, since the result is dereferenced next.
        ASSERT_TRUE(theirs);
        EXPECT_EQ(AwayEnvelope::open(*theirs, mac.publicKey, viewer.key, info), body);
        // The other implementation also refuses a wrong sender.
        EXPECT_FALSE(node({"open", rawHex(mac.key), hexOf(mac.publicKey), hexOf(stranger.publicKey),
                           hexOf(viewOf(info)), hexOf(ours)}));
    }
}

// Opening each other's messages would not prove equal output, as each seal normally draws its own
// ephemeral key. With that key fixed on both sides nothing random is left, and the envelopes must
// match byte for byte.
TEST_F(HpkeCrossCheck, TheSameEphemeralKeyGivesTheSameBytes) {
    const Device ephemeral;
    for (const std::string_view info : {AwayEnvelope::offerInfo, AwayEnvelope::answerInfo}) {
        SCOPED_TRACE(info);
        const Bytes ours = AwayEnvelope::sealWithEphemeralKey(body, mac.publicKey, viewer.key, info,
                                                              ephemeral.key.rawRepresentation());
        // The last two arguments, the ephemeral private and public key, are extra here; the seal
        // in the test above leaves them out.
        const auto theirs = node({"seal", hexOf(mac.publicKey), rawHex(viewer.key), hexOf(viewer.publicKey),
                                  hexOf(viewOf(info)), hexOf(body), rawHex(ephemeral.key), hexOf(ephemeral.publicKey)});
        ASSERT_TRUE(theirs);
        EXPECT_EQ(hexOf(ours), hexOf(*theirs));
    }
}

}  // namespace
}  // namespace amberglade::away
