#include "amberglade/core/Base64.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

struct Vector {
    const char* plain;
    const char* base64;
};

// RFC 4648, section 10.
constexpr Vector rfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWays) {
    for (const auto& v : rfcVectors) {
        EXPECT_EQ(Base64::encode(bytesOf(v.plain)), v.base64) << v.plain;
        EXPECT_EQ(Base64::decode(v.base64), bytesOf(v.plain)) << v.base64;
    }
}

TEST(Base64Url, RfcVectorsWithAndWithoutPadding) {
    for (const auto& v : rfcVectors) {
        std::string padded = v.base64;
        std::string bare = padded.substr(0, padded.find('='));
        EXPECT_EQ(Base64Url::encode(bytesOf(v.plain), true), padded);
        EXPECT_EQ(Base64Url::encode(bytesOf(v.plain)), bare);
        EXPECT_EQ(Base64Url::decode(padded), bytesOf(v.plain));
        EXPECT_EQ(Base64Url::decode(bare), bytesOf(v.plain));
    }
}

TEST(Base64Url, UsesTheUrlAlphabet) {
    const Bytes bytes{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Base64::encode(bytes), "+/+/");
    EXPECT_EQ(Base64Url::encode(bytes), "-_-_");
    EXPECT_EQ(Base64Url::decode("-_-_"), bytes);
    EXPECT_FALSE(Base64Url::decode("+/+/"));
    EXPECT_FALSE(Base64::decode("-_-_"));
}

TEST(Base64, RefusesMalformedText) {
    for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zh==", "Zm9=v", "Z", "====", "Zm 9"}) {
        EXPECT_FALSE(Base64::decode(text)) << text;
    }
    for (const char* text : {"Z", "Zh", "Zg=", "Zm9vY", "Zm9v=", "Zg==="}) {
        EXPECT_FALSE(Base64Url::decode(text)) << text;
    }
}

}  // namespace
}  // namespace amberglade
