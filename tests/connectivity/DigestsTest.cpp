#include "amberglade/connectivity/Digests.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace amberglade::connectivity {
namespace {

std::string toHex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

TEST(Digests, Crc32MatchesZlib) {
    // Expected values from Python's zlib.crc32.
    struct Case {
        Bytes input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {{}, 0},
        {bytesOf("abc"), 0x352441C2},
        {bytesOf("123456789"), 0xCBF43926},
        {pattern(1000), 0x8902161E},
    };
    for (const Case& c : cases) EXPECT_EQ(crc32(c.input), c.crc) << c.input.size() << " bytes";
}

TEST(Digests, Sha256MatchesKnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case& c : cases) EXPECT_EQ(toHex(sha256(bytesOf(c.input))), c.digest) << c.input.size() << " bytes";
}

}  // namespace
}  // namespace amberglade::connectivity
