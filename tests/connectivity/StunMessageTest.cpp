/*
 * Checks how STUN messages are written, read and authenticated, against published test vectors,
 * against bytes computed elsewhere and against datagrams built to break particular rules. `encode`
 * turns a message into a datagram, `parse` turns it back or gives nothing, and `looksLikeStun` and
 * `isAuthentic` work on the raw bytes without a parsed message. Expected bytes are written as hex
 * and read by `fromHex`, while `appended` and `fingerprinted` extend a datagram and keep its
 * length field right. The fixed vectors are shared by several tests, which copy them before
 * changing a byte.
 */
#include "amberglade/connectivity/StunMessage.h"

#include "amberglade/connectivity/Digests.h"

#include <gtest/gtest.h>

#include <string_view>

namespace amberglade::connectivity {
namespace {

using Kind = StunMessage::Kind;
using Method = StunMessage::Method;

// Hex text with any spacing to bytes.
Bytes fromHex(std::string_view text) {
    // An unpaired last digit is dropped without notice, and characters other than hex digits,
    // spaces and newlines aren't detected, so the literals have to be well formed.
    Bytes bytes;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\n') continue;
        // Digits sort below letters in ASCII, and the 0x20 bit folds upper case to lower: `6e`
        // gives 6 and 14, then 6 << 4 | 14 = 0x6e.
        const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// RFC 5769 test vectors. The first three pad SOFTWARE and USERNAME with spaces, not zeros.
const Bytes rfcRequest = fromHex(
    "0001 0058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 0010 5354554e 20746573 7420636c 69656e74"
    "0024 0004 6e0001ff"
    "8029 0008 932ff9b1 51263b36"
    "0006 0009 6576746a 3a683676 59202020"
    "0008 0014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "8028 0004 e57a3bcf");
// The length field 0x003c is 60: 16 bytes for SOFTWARE with its padding, 12 for the address, 24
// for the integrity and 8 for the fingerprint. The 20-byte header isn't counted.
const Bytes rfcIPv4Response = fromHex(
    "0101 003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 000b 74657374 20766563 746f7220"
    "0020 0008 0001a147 e112a643"
    "0008 0014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "8028 0004 c07d4c96");
const Bytes rfcIPv6Response = fromHex(
    "0101 0048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 000b 74657374 20766563 746f7220"
    "0020 0014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "0008 0014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "8028 0004 c8fb0b4c");
// Zeros pad the values here, as `encode` writes them, so this vector can be reproduced byte for
// byte.
const Bytes rfcLongTermRequest = fromHex(
    "0001 0060 2112a442 78ad3433 c6ad72c0 29da412e"
    "0006 0012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015 001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014 000b 6578616d 706c652e 6f726700"
    "0008 0014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");
const Bytes rfcTransactionID = fromHex("b7e7a701 bc34d686 fa87dfae");
const Bytes rfcPassword = bytesOf("VOgYmcXo6WrTqBz/QlBxDz");

TEST(StunMessage, ReadsAndAuthenticatesTheShortTermVectors) {
    struct Case {
        const char* name;
        const Bytes& datagram;
        Kind kind;
        std::optional<TransportAddress> mapped;
    };
    const TransportAddress ipv4{{192, 0, 2, 1}, 32853};
    const TransportAddress ipv6{fromHex("20010db8 12345678 00112233 44556677"), 32853};
    for (const Case& c : {Case{"request", rfcRequest, Kind::request, std::nullopt},
                          Case{"IPv4 response", rfcIPv4Response, Kind::success, ipv4},
                          Case{"IPv6 response", rfcIPv6Response, Kind::success, ipv6}}) {
        SCOPED_TRACE(c.name);
        const auto message = StunMessage::parse(c.datagram);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->method, StunMessage::binding);
        EXPECT_EQ(message->kind, c.kind);
        EXPECT_EQ(message->transactionID, rfcTransactionID);
        EXPECT_EQ(message->xorMappedAddress(), c.mapped);
        // Every attribute is kept, the trailers included, with unpadded values.
        ASSERT_GE(message->attributes.size(), 4u);
        EXPECT_EQ(message->attributes.front().type, StunMessage::software);
        EXPECT_EQ(message->attributes.back(),
                  (StunMessage::Attribute{StunMessage::fingerprint, Bytes(c.datagram.end() - 4, c.datagram.end())}));
        EXPECT_EQ(message->attribute(StunMessage::messageIntegrity)->size(), 20u);

        EXPECT_TRUE(StunMessage::looksLikeStun(c.datagram));
        EXPECT_TRUE(StunMessage::isAuthentic(c.datagram, rfcPassword));
        EXPECT_FALSE(StunMessage::isAuthentic(c.datagram, bytesOf("VOkJxbRl1RmTxUk/WvJxBu")));
    }

    const auto request = StunMessage::parse(rfcRequest);
    // The username occupies 12 bytes in the datagram but declares 9, so the three padding spaces
    // must not show up in the value.
    EXPECT_EQ(request->attribute(StunMessage::username), bytesOf("evtj:h6vY"));
    EXPECT_EQ(request->attribute(StunMessage::priority), fromHex("6e0001ff"));
    EXPECT_EQ(request->attribute(StunMessage::iceControlled), fromHex("932ff9b1 51263b36"));
    EXPECT_EQ(request->attribute(StunMessage::software), bytesOf("STUN test client"));
    EXPECT_EQ(StunMessage::parse(rfcIPv4Response)->attribute(StunMessage::software), bytesOf("test vector"));
}

TEST(StunMessage, EncodesTheLongTermVectorByteForByte) {
    // Six characters of three UTF-8 bytes each, which is the 18 (0x0012) in the vector's username
    // length; two zeros pad it to 20.
    const std::string username = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
    const Bytes key = StunMessage::longTermKey(username, "example.org", "TheMatrIX");
    EXPECT_EQ(key, fromHex("e8ca7ad5 9d5eb051 8e312911 d2dab2a9"));

    // `encode` writes attributes in the order given, so they follow the vector's order. Passing a
    // key adds the integrity at the end; a fingerprint has to be asked for separately.
    const StunMessage message{StunMessage::binding,
                              Kind::request,
                              fromHex("78ad3433 c6ad72c0 29da412e"),
                              {{StunMessage::username, bytesOf(username)},
                               {StunMessage::nonce, bytesOf("f//499k954d6OL34oL9FSTvy64sA")},
                               {StunMessage::realm, bytesOf("example.org")}}};
    EXPECT_EQ(message.encode(key), rfcLongTermRequest);
    EXPECT_TRUE(StunMessage::isAuthentic(rfcLongTermRequest, key));
}

TEST(StunMessage, AppendsIntegrityAndFingerprintExactly) {
    // Expected bytes computed independently with Python's struct, hmac and zlib.crc32.
    struct Case {
        const char* name;
        std::vector<StunMessage::Attribute> attributes;
        std::optional<Bytes> key;
        Bytes expected;
    };
    // In the second case the final length is 0x002c, 44: username 12, integrity 24, fingerprint 8.
    // STUN computes the integrity over a length field that ends at the integrity, here 36, and the
    // fingerprint over the full 44, so the field has to be set anew between the two.
    const Case cases[] = {
        {"fingerprint alone",
         {},
         std::nullopt,
         fromHex("0001 0008 2112a442 01020304 05060708 090a0b0c  8028 0004 5b20f9cc")},
        {"integrity then fingerprint",
         {{StunMessage::username, bytesOf("ab:cd")}},
         rfcPassword,
         fromHex("0001 002c 2112a442 01020304 05060708 090a0b0c"
                 "0006 0005 61623a63 64000000"
                 "0008 0014 ca4a5484 eabbed29 d7e62844 29d4a265 b33bc419"
                 "8028 0004 8195f3fa")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StunMessage message{StunMessage::binding, Kind::request, fromHex("01020304 05060708 090a0b0c"),
                                  c.attributes};
        const auto datagram = message.encode(c.key, true);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(*datagram, c.expected);
        if (c.key) {
            EXPECT_TRUE(StunMessage::isAuthentic(*datagram, *c.key));
        }
    }
}

TEST(StunMessage, InterleavesMethodAndClassInTheType) {
    struct Case {
        Method method;
        Kind kind;
        std::uint16_t type;
    };
    // The two class bits sit at bits 4 and 8 of the type, and the method's 12 bits fill the gaps:
    // its low four stay, the next three move up one place and the top five move up two. So 0x010
    // becomes 0x0020, 0x080 becomes 0x0200, and 0xFFF becomes 0x000F + 0x00E0 + 0x3E00 = 0x3EEF.
    // An error sets both class bits, adding 0x0110, which gives 0x3FFF.
    const Case cases[] = {
        {StunMessage::binding, Kind::request, 0x0001},
        {StunMessage::binding, Kind::indication, 0x0011},
        {StunMessage::binding, Kind::success, 0x0101},
        {StunMessage::binding, Kind::error, 0x0111},
        {StunMessage::allocate, Kind::request, 0x0003},
        {StunMessage::allocate, Kind::success, 0x0103},
        {StunMessage::allocate, Kind::error, 0x0113},
        {StunMessage::refresh, Kind::request, 0x0004},
        {StunMessage::refresh, Kind::error, 0x0114},
        {StunMessage::send, Kind::indication, 0x0016},
        {StunMessage::data, Kind::indication, 0x0017},
        {StunMessage::createPermission, Kind::request, 0x0008},
        {StunMessage::createPermission, Kind::success, 0x0108},
        {StunMessage::channelBind, Kind::request, 0x0009},
        {StunMessage::channelBind, Kind::error, 0x0119},
        {Method{0x010}, Kind::request, 0x0020},
        {Method{0x080}, Kind::request, 0x0200},
        {Method{0xFFF}, Kind::request, 0x3EEF},
        {Method{0xFFF}, Kind::error, 0x3FFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const StunMessage message{c.method, c.kind, StunMessage::newTransactionID(), {{0x7777, bytesOf("x")}}};
        const auto datagram = message.encode();
        ASSERT_TRUE(datagram);
        EXPECT_EQ((*datagram)[0] << 8 | (*datagram)[1], c.type);
        EXPECT_EQ(StunMessage::parse(*datagram), message);
    }

    // Only 12 bits of a method fit the type, so the upper four of 0xF001 are dropped and 0x001,
    // binding, comes back. `encode` doesn't refuse such a method.
    const StunMessage wide{Method{0xF001}, Kind::success, StunMessage::newTransactionID(), {}};
    const auto datagram = wide.encode();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(StunMessage::parse(*datagram)->method, StunMessage::binding);
}

TEST(StunMessage, PadsValuesWithZerosButRecordsTheirLength) {
    // The realm declares 5 bytes and occupies 8, and the empty value is a bare 4-byte attribute
    // header. With the realm's own header that is 4 + 8 + 4 = 16, the 0x0010 in the message
    // header.
    const StunMessage message{StunMessage::allocate,
                              Kind::request,
                              fromHex("000000000000000000000001"),
                              {{StunMessage::realm, bytesOf("abcde")}, {StunMessage::useCandidate, {}}}};
    EXPECT_EQ(message.encode(), fromHex("0003 0010 2112a442 00000000 00000000 00000001"
                                        "0014 0005 61626364 65000000"
                                        "0025 0000"));
}

TEST(StunMessage, RefusesToEncodeWhatTheLengthFieldsCannotHold) {
    struct Case {
        std::size_t valueSize;
        bool withKey;
        bool fingerprint;
        std::optional<std::size_t> datagramSize;
    };
    // The body length is a 16-bit field and a multiple of 4, so its largest value is 65532. A
    // value costs its padded size plus 4, a fingerprint 8 more and an integrity 24 more: 65496 + 4
    // + 24 + 8 = 65532 fits, while 65497 pads to 65500 and reaches 65536. A value of 65536 bytes
    // would not fit its own length field either.
    const Case cases[] = {
        {65528, false, false, 20 + 65532},  // the largest body
        {65529, false, false, std::nullopt}, {65535, false, false, std::nullopt}, {65536, false, false, std::nullopt},
        {65520, false, true, 20 + 65532},    {65521, false, true, std::nullopt},  {65496, true, true, 20 + 65532},
        {65497, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueSize);
        const StunMessage message{StunMessage::send,
                                  Kind::indication,
                                  StunMessage::newTransactionID(),
                                  {{StunMessage::dataType, Bytes(c.valueSize, 0xAB)}}};
        const auto datagram = message.encode(c.withKey ? std::optional(bytesOf("key")) : std::nullopt, c.fingerprint);
        EXPECT_EQ(datagram ? std::optional(datagram->size()) : std::nullopt, c.datagramSize);
    }

    // A transaction ID has to be exactly 12 bytes, or there is no datagram. The extra parentheses
    // keep the macro from splitting its argument at the commas inside the braces.
    for (const std::size_t idSize : {0, 11, 13}) {
        EXPECT_FALSE((StunMessage{StunMessage::binding, Kind::request, Bytes(idSize, 1), {}}.encode()));
    }
}

TEST(StunMessage, ParsesExactlyTheWellFormedDatagrams) {
    const Bytes header = fromHex("0001 0000 2112a442 000102030405060708090a0b");
    const StunMessage empty{StunMessage::binding, Kind::request, fromHex("000102030405060708090a0b"), {}};
    EXPECT_EQ(StunMessage::parse(header), empty);

    struct Case {
        const char* name;
        Bytes datagram;
        bool looksLikeStun;
    };
    // `looksLikeStun` is satisfied by 20 bytes, two zero top bits and the cookie, so it says yes
    // to the later rows, which `parse` still refuses. `parse` also needs a length that is a
    // multiple of 4 and matches the datagram exactly, and attributes that stay inside it. The row
    // with length 2 carries two extra bytes so that its length does match and only the multiple of
    // 4 fails.
    const Case rejected[] = {
        {"19 bytes", Bytes(header.begin(), header.end() - 1), false},
        {"first byte 0x40", fromHex("4001 0000 2112a442 000102030405060708090a0b"), false},
        {"first byte 0xC0", fromHex("c001 0000 2112a442 000102030405060708090a0b"), false},
        {"wrong cookie", fromHex("0001 0000 2112a443 000102030405060708090a0b"), false},
        {"length not a multiple of 4", concat({fromHex("0001 0002 2112a442 000102030405060708090a0b"), {0, 0}}), true},
        {"length beyond the datagram", fromHex("0001 0004 2112a442 000102030405060708090a0b"), true},
        {"one trailing byte", concat({header, {0}}), true},
        {"four trailing bytes", concat({header, {0, 0, 0, 0}}), true},
        {"value past the end", fromHex("0001 0008 2112a442 000102030405060708090a0b 0006 0008 61626364"), true},
        {"last value without its padding", fromHex("0001 000c 2112a442 000102030405060708090a0b 0006 0005 6162636465"),
         true},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(StunMessage::parse(c.datagram));
        EXPECT_EQ(StunMessage::looksLikeStun(c.datagram), c.looksLikeStun);
    }
}

// `datagram` with `attribute` (already padded) appended and its length field grown to match.
Bytes appended(Bytes datagram, const Bytes& attribute) {
    datagram.insert(datagram.end(), attribute.begin(), attribute.end());
    // The length field leaves out the 20-byte header, so `datagram` needs at least a full header.
    // The field is big-endian: a 12-byte body grown by 4 is written as 0x00, 0x10.
    const std::size_t length = datagram.size() - 20;
    datagram[2] = static_cast<std::uint8_t>(length >> 8);
    datagram[3] = static_cast<std::uint8_t>(length);
    return datagram;
}

// `datagram` with a FINGERPRINT appended, right or off by `error`.
Bytes fingerprinted(const Bytes& datagram, std::uint32_t error = 0) {
    // The CRC has to cover a length field that already counts the fingerprint. Appending eight
    // zeros sets that length, and the resize drops them again, leaving the original bytes with
    // only the length changed: for a 12-byte body the field reads 20 while 32 bytes are summed.
    Bytes counted = appended(datagram, Bytes(8, 0));
    counted.resize(datagram.size());
    // STUN XORs a fixed constant into the CRC. `error` flips further bits, so a nonzero value is
    // sure to give a wrong fingerprint.
    const std::uint32_t value = crc32(counted) ^ 0x5354554E ^ error;
    return appended(datagram,
                    {0x80, 0x28, 0, 4, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

TEST(StunMessage, KeepsOnlyWhatTheIntegrityCoversAndChecksTheFingerprint) {
    const StunMessage::Attribute user{StunMessage::username, bytesOf("ab:cd")};
    const StunMessage check{StunMessage::binding, Kind::request, fromHex("01020304 05060708 090a0b0c"), {user}};
    const Bytes signedCheck = check.encode(rfcPassword).value();
    const StunMessage::Attribute integrity{StunMessage::messageIntegrity,
                                           Bytes(signedCheck.end() - 20, signedCheck.end())};
    const Bytes useCandidate = fromHex("0025 0000");
    const Bytes unknown = fromHex("7777 0001 01000000");
    const Bytes plain = check.encode().value();

    Bytes flippedVector = rfcRequest;
    flippedVector.back() ^= 1;
    const Bytes longFingerprint = appended(plain, fromHex("8028 0008 00000000 00000000"));

    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<std::vector<std::uint16_t>> types;  // none: rejected
    };
    using Types = std::vector<std::uint16_t>;
    // After an integrity `parse` keeps nothing but a fingerprint, and after a fingerprint nothing
    // at all. The integrity doesn't cover what follows it, so keeping such an attribute would pass
    // unsigned data off as signed. Dropped attributes don't cause a refusal, but a fingerprint
    // that is wrong or not 4 bytes long does.
    const Case cases[] = {
        {"an attribute appended after the integrity", appended(signedCheck, useCandidate),
         Types{StunMessage::username, StunMessage::messageIntegrity}},
        {"two appended, then a fingerprint", fingerprinted(appended(appended(signedCheck, unknown), useCandidate)),
         Types{StunMessage::username, StunMessage::messageIntegrity, StunMessage::fingerprint}},
        {"an attribute after the fingerprint", appended(fingerprinted(plain), useCandidate),
         Types{StunMessage::username, StunMessage::fingerprint}},
        {"a fingerprint first", appended(appended(fingerprinted(plain), unknown), fromHex("0008 0000")),
         Types{StunMessage::username, StunMessage::fingerprint}},
        {"a wrong fingerprint", fingerprinted(plain, 1), std::nullopt},
        {"a wrong fingerprint after the integrity", fingerprinted(signedCheck, 0x80000000), std::nullopt},
        {"a fingerprint of 8 bytes", longFingerprint, std::nullopt},
        {"an RFC vector with its fingerprint changed", flippedVector, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = StunMessage::parse(c.datagram);
        ASSERT_EQ(message.has_value(), c.types.has_value());
        if (!message) continue;
        Types types;
        for (const auto& attribute : message->attributes) types.push_back(attribute.type);
        EXPECT_EQ(types, *c.types);
        EXPECT_EQ(message->attributes.front(), user);
        EXPECT_FALSE(message->attribute(StunMessage::useCandidate));
    }
    // What the integrity covered is read as sent.
    EXPECT_EQ(StunMessage::parse(appended(signedCheck, useCandidate))->attributes,
              (std::vector<StunMessage::Attribute>{user, integrity}));
    // Appending raised the length field from 36 to 40, yet the integrity still matches, so
    // `isAuthentic` can't hash the field as received: it has to use the length that ends at the
    // integrity.
    EXPECT_TRUE(StunMessage::isAuthentic(appended(signedCheck, useCandidate), rfcPassword));
}

TEST(StunMessage, AuthenticatesOnlyAMatchingIntegrity) {
    // The request is 108 bytes: the fingerprint takes the last 8, and the integrity value the 20
    // before them, bytes 80 to 99. Index size - 9 is therefore the last byte of the integrity
    // value, size - 29 the low byte of its length, and 30 lies in the SOFTWARE value.
    Bytes changedFingerprint = rfcRequest;
    changedFingerprint.back() ^= 1;
    Bytes changedBody = rfcRequest;
    changedBody[30] ^= 1;
    Bytes changedCode = rfcRequest;
    changedCode[rfcRequest.size() - 9] ^= 1;
    // The request cut right after its integrity: the length field no longer fits, which the check ignores.
    const Bytes withoutFingerprint(rfcRequest.begin(), rfcRequest.end() - 8);
    const Bytes cutIntegrity(rfcRequest.begin(), rfcRequest.end() - 9);
    const Bytes withoutIntegrity =
        StunMessage{
            StunMessage::binding, Kind::request, rfcTransactionID, {{StunMessage::username, bytesOf("evtj:h6vY")}}}
            .encode(std::nullopt, true)
            .value();
    Bytes longIntegrity = rfcRequest;
    longIntegrity[rfcRequest.size() - 29] = 0x15;  // MESSAGE-INTEGRITY claims 21 bytes

    struct Case {
        const char* name;
        const Bytes& datagram;
        bool authentic;
    };
    // `isAuthentic` doesn't look at the fingerprint, so a changed one still passes here although
    // `parse` refuses the same datagram. Code that needs both checks has to call both.
    for (const Case& c :
         {Case{"changed fingerprint", changedFingerprint, true}, Case{"without fingerprint", withoutFingerprint, true},
          Case{"changed body", changedBody, false}, Case{"changed code", changedCode, false},
          Case{"integrity cut short", cutIntegrity, false}, Case{"no integrity", withoutIntegrity, false},
          Case{"integrity of 21 bytes", longIntegrity, false},
          Case{"header only", Bytes(rfcRequest.begin(), rfcRequest.begin() + 20), false}}) {
        EXPECT_EQ(StunMessage::isAuthentic(c.datagram, rfcPassword), c.authentic) << c.name;
    }
}

TEST(StunMessage, CodesXorAddresses) {
    const TransportAddress ipv4{{192, 0, 2, 1}, 32853};
    const TransportAddress ipv6{fromHex("20010db8 12345678 00112233 44556677"), 32853};
    // The port is XORed with the cookie's top half: 32853 is 0x8055, and 0x8055 ^ 0x2112 = 0xa147.
    // The IPv4 address c0000201 ^ 2112a442 gives e112a643. IPv6 needs 16 mask bytes, the cookie
    // followed by the transaction ID, so its second word is 12345678 ^ b7e7a701 = a5d3f179.
    EXPECT_EQ(StunMessage::xorAddress(ipv4, rfcTransactionID), fromHex("0001a147 e112a643"));
    EXPECT_EQ(StunMessage::xorAddress(ipv6, rfcTransactionID), fromHex("0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"));

    struct Case {
        const char* name;
        Bytes value;
        std::optional<TransportAddress> address;
    };
    // The family byte and the length have to agree: family 1 with exactly 8 bytes, family 2 with
    // exactly 20. A longer value is refused rather than cut.
    const Case cases[] = {
        {"IPv4", fromHex("0001a147 e112a643"), ipv4},
        {"IPv4, byte 0 not examined", fromHex("ff01a147 e112a643"), ipv4},
        {"IPv6", fromHex("0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"), ipv6},
        {"IPv4 family with 20 bytes", fromHex("0001a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"), std::nullopt},
        {"IPv4 family with 9 bytes", fromHex("0001a147 e112a643 00"), std::nullopt},
        {"IPv6 family with 8 bytes", fromHex("0002a147 e112a643"), std::nullopt},
        {"family 3", fromHex("0003a147 e112a643"), std::nullopt},
        {"family 0", fromHex("0000a147 e112a643"), std::nullopt},
        {"7 bytes", fromHex("0001a147 e112a6"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StunMessage::addressFromXor(c.value, rfcTransactionID), c.address) << c.name;
    }
}

TEST(StunMessage, ReadsTheFirstErrorCode) {
    struct Case {
        const char* name;
        std::vector<StunMessage::Attribute> attributes;
        std::optional<int> code;
    };
    // The low three bits of the third byte are the hundreds and the fourth byte the rest: 0xFC & 7
    // = 4, and 4 * 100 + 1 = 401. A value of three bytes gives no code, and a later, well-formed
    // attribute isn't tried in place of a broken first one.
    const Case cases[] = {
        {"401", {{StunMessage::errorCodeType, {0, 0, 4, 1}}}, 401},
        {"438 with a reason", {{StunMessage::errorCodeType, concat({{0, 0, 4, 38}, bytesOf("Stale Nonce")})}}, 438},
        {"reserved bits ignored", {{StunMessage::errorCodeType, {0xFF, 0xFF, 0xFC, 1}}}, 401},
        {"three bytes", {{StunMessage::errorCodeType, {0, 0, 4}}}, std::nullopt},
        {"only the first counts",
         {{StunMessage::errorCodeType, {0, 0, 4}}, {StunMessage::errorCodeType, {0, 0, 4, 1}}},
         std::nullopt},
        {"none", {{StunMessage::realm, {0, 0, 4, 1}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const StunMessage message{StunMessage::allocate, Kind::error, StunMessage::newTransactionID(), c.attributes};
        EXPECT_EQ(message.errorCode(), c.code) << c.name;
    }
}

TEST(StunMessage, DrawsFreshTransactionIDs) {
    const Bytes first = StunMessage::newTransactionID();
    EXPECT_EQ(first.size(), 12u);
    EXPECT_NE(StunMessage::newTransactionID(), first);
}

}  // namespace
}  // namespace amberglade::connectivity
