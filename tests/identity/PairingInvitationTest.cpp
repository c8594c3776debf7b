#include "amberglade/identity/PairingInvitation.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

Bytes ascending() {
    Bytes bytes(32);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

Bytes descending() {
    Bytes bytes(32);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    return bytes;
}

const Uuid hostID = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const std::string keyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string secretText = "__79_Pv6-fj39vX08_Lx8O_u7ezr6uno5-bl5OPi4eA";
const std::string goodQuery =
    "v=1&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&n=Amberglade%20Host&k=" + keyText + "&s=" + secretText;

PairingInvitation sample() { return PairingInvitation(hostID, "Amberglade Host", ascending(), descending()); }

TEST(PairingInvitation, UrlIsTheGoldenString) {
    EXPECT_EQ(sample().url(), "amberglade://pair?" + goodQuery);
    EXPECT_EQ(keyText.size(), 43u);
}

TEST(PairingInvitation, MadeInvitationsCarryAFreshSecretAndRoundTrip) {
    const auto first = PairingInvitation::make(hostID, "Amberglade Host", ascending());
    const auto second = PairingInvitation::make(hostID, "Amberglade Host", ascending());
    EXPECT_EQ(first.secret.size(), 32u);
    EXPECT_NE(first.secret, second.secret);
    EXPECT_EQ(PairingInvitation::parse(first.url()), first);
}

TEST(PairingInvitation, AnyHostNameSurvivesTheUrl) {
    for (const char* name : {"Anna's MacBook Pro", "a&b=c?d#e/f%20g+h", "Mac de Zoë — 東京", "   ", "%", "=&"}) {
        PairingInvitation invitation = sample();
        invitation.hostName = name;
        EXPECT_EQ(PairingInvitation::parse(invitation.url()), invitation) << name;
    }
}

TEST(PairingInvitation, ParserTable) {
    const std::string base = "amberglade://pair?";
    const std::string rest =
        "&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&n=Amberglade%20Host&k=" + keyText + "&s=" + secretText;
    const std::string standardKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const std::string standardSecret = "//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eA=";
    const std::string noKey =
        "amberglade://pair?v=1&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&n=Amberglade%20Host&s=" + secretText;
    const struct {
        const char* what;
        std::string url;
        bool accepted;
    } cases[] = {
        {"the golden URL", base + goodQuery, true},
        {"first v wins", base + "v=1" + rest + "&v=2", true},
        {"first v loses", base + "v=2&v=1" + rest, false},
        {"bare v is skipped", base + "v&v=1" + rest, true},
        {"empty v is a value", base + "v=&v=1" + rest, false},
        {"version 2", base + "v=2" + rest, false},
        {"no version", base + rest.substr(1), false},
        {"items in another order",
         base + "s=" + secretText + "&k=" + keyText + "&n=Amberglade%20Host&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&v=1",
         true},
        {"unknown items", base + "x=y&" + goodQuery + "&z", true},
        {"lower-case UUID", base + "v=1&h=6ba7b810-9dad-11d1-80b4-00c04fd430c8&n=M&k=" + keyText + "&s=" + secretText,
         true},
        {"UUID without hyphens", base + "v=1&h=6BA7B8109DAD11D180B400C04FD430C8&n=M&k=" + keyText + "&s=" + secretText,
         false},
        {"key in standard base64", noKey + "&k=" + standardKey, true},
        {"secret in standard base64",
         base + "v=1&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&n=M&k=" + keyText + "&s=" + standardSecret, true},
        {"key and secret in percent-encoded standard base64",
         "amberglade://"
         "pair?v=1&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&n=M&k=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D&s=%2F%"
         "2F79%2FPv6%2Bfj39vX08%2FLx8O%2Fu7ezr6uno5%2Bbl5OPi4eA%3D",
         true},
        {"key of 31 bytes", noKey + "&k=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", false},
        {"key of 33 bytes", noKey + "&k=" + keyText + "IA", false},
        {"key with a stray character", noKey + "&k=" + keyText.substr(0, 42) + "*", false},
        {"empty name", base + "v=1&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&n=&k=" + keyText + "&s=" + secretText, false},
        {"no name", base + "v=1&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&k=" + keyText + "&s=" + secretText, false},
        {"no secret", base + "v=1&h=6BA7B810-9DAD-11D1-80B4-00C04FD430C8&n=M&k=" + keyText, false},
        {"another host", "amberglade://pairing?" + goodQuery, false},
        {"another scheme", "https://pair?" + goodQuery, false},
        {"scheme in capitals", "AMBERGLADE://pair?" + goodQuery, false},
        {"no host at all", "amberglade:pair?" + goodQuery, false},
        {"user, port, path and fragment are ignored", "amberglade://me@pair:47820/some/path?" + goodQuery + "#frag",
         true},
        {"query in the fragment only", "amberglade://pair#?" + goodQuery, false},
        {"malformed percent escape", base + goodQuery + "&x=%G1", false},
        {"space in the URL", base + goodQuery + "&x=a b", false},
        {"no query", "amberglade://pair", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PairingInvitation::parse(c.url).has_value(), c.accepted) << c.what << ": " << c.url;
    }
}

TEST(PairingInvitation, ParsedValues) {
    const auto parsed =
        PairingInvitation::parse("amberglade://pair?v=1&h=6ba7b810-9dad-11d1-80b4-00c04fd430c8&n=A+B%26C&k=" + keyText +
                                 "&s=%2F%2F79%2FPv6%2Bfj39vX08%2FLx8O%2Fu7ezr6uno5%2Bbl5OPi4eA");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hostID, hostID);
    EXPECT_EQ(parsed->hostName, "A+B&C");  // "+" is no space in a URL query
    EXPECT_EQ(parsed->hostKeyHash, ascending());
    EXPECT_EQ(parsed->secret, descending());
}

}  // namespace
}  // namespace amberglade
