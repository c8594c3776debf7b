/*
 * Pins down key codes, modifier sets and the event sequence that keyPresses builds from them.
 * KeyCode's factories are checked at the edges of their ranges, where input without a key must
 * give an empty optional. KeyModifiers is treated as a bit set, and keyPresses joins the two:
 * modifiers go down one by one, the key is pressed and released, and the modifiers come up in
 * reverse.
 */
#include "amberglade/protocol/Keys.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

TEST(KeyCodeTest, LettersOfEitherCaseOnly) {
    EXPECT_EQ(KeyCode::letter("a"), KeyCode(0x04));
    EXPECT_EQ(KeyCode::letter("A"), KeyCode(0x04));
    EXPECT_EQ(KeyCode::letter("z"), KeyCode(0x1D));
    EXPECT_EQ(KeyCode::letter("Q"), KeyCode(0x14));
    for (const char* other : {"é", "1", "-", "", "ab", "e\u0301", "\r\n", "@", "["}) {
        EXPECT_FALSE(KeyCode::letter(other)) << other;
    }
}

TEST(KeyCodeTest, DigitsAndFunctionKeys) {
    // Zero comes after nine in the code table: 1 is 0x1E, 9 is 0x1E + 8 = 0x26, and 0 is 0x27. A
    // plain 0x1E + value - 1 would therefore be wrong for 0.
    const std::vector<std::pair<int, std::optional<KeyCode>>> digits = {
        {0, KeyCode(0x27)}, {1, KeyCode(0x1E)}, {9, KeyCode(0x26)}, {10, std::nullopt}, {-1, std::nullopt}};
    for (const auto& [value, key] : digits) EXPECT_EQ(KeyCode::digit(value), key) << value;

    // Function keys count from one, so 12 gives 0x3A + 11 = 0x45.
    const std::vector<std::pair<int, std::optional<KeyCode>>> functions = {
        {0, std::nullopt}, {1, KeyCode(0x3A)}, {12, KeyCode(0x45)}, {13, std::nullopt}};
    for (const auto& [number, key] : functions) EXPECT_EQ(KeyCode::function(number), key) << number;
}

TEST(KeyCodeTest, ModifierAndFunctionRanges) {
    // 0xDF and 0xE8 lie just outside the block of modifier keys.
    EXPECT_FALSE(KeyCode(0xDF).isModifier());
    EXPECT_TRUE(KeyCode::leftControl.isModifier());
    EXPECT_TRUE(KeyCode::rightCommand.isModifier());
    EXPECT_FALSE(KeyCode(0xE8).isModifier());
    EXPECT_FALSE(KeyCode(0x39).isFunctionKey());
    EXPECT_TRUE(KeyCode(0x3A).isFunctionKey());
    EXPECT_TRUE(KeyCode(0x45).isFunctionKey());
    EXPECT_FALSE(KeyCode(0x46).isFunctionKey());
}

TEST(KeyModifiersTest, ListLiteralIsTheUnionOfItsMembers) {
    EXPECT_EQ(KeyModifiers{}.rawValue(), 0);
    EXPECT_EQ((KeyModifiers{KeyModifiers::shift, KeyModifiers::shift}), KeyModifiers{KeyModifiers::shift});
    EXPECT_EQ((KeyModifiers{KeyModifiers::shift, KeyModifiers::control, KeyModifiers::option, KeyModifiers::command,
                            KeyModifiers::function}
                   .rawValue()),
              0x1F);
}

TEST(KeyPressesTest, ModifiersWrapTheKeyInTableOrder) {
    const KeyModifiers control{KeyModifiers::control};
    const KeyModifiers both{KeyModifiers::control, KeyModifiers::command};
    const KeyCode q(0x14);
    // Each event carries the modifiers held once it has taken effect: the first down already
    // includes control, and the last up carries none.
    const std::vector<InputEvent> expected = {
        KeyDown{KeyCode::leftControl, control}, KeyDown{KeyCode::leftCommand, both}, KeyDown{q, both}, KeyUp{q, both},
        KeyUp{KeyCode::leftCommand, control},   KeyUp{KeyCode::leftControl, {}},
    };
    EXPECT_EQ(keyPresses(q, both), expected);
}

TEST(KeyPressesTest, NoModifiersGivesDownAndUp) {
    EXPECT_EQ(keyPresses(KeyCode::returnKey, {}),
              (std::vector<InputEvent>{KeyDown{KeyCode::returnKey, {}}, KeyUp{KeyCode::returnKey, {}}}));
}

TEST(KeyPressesTest, AllModifiersInOrderWithoutFunction) {
    const KeyModifiers all(0x1F);
    const std::vector<InputEvent> messages = keyPresses(KeyCode::returnKey, all);
    // Four modifiers and the key make five downs and five ups. The function flag is set in 0x1F
    // but adds no event.
    ASSERT_EQ(messages.size(), 10u);
    const std::vector<KeyCode> order = {KeyCode::leftControl, KeyCode::leftOption, KeyCode::leftShift,
                                        KeyCode::leftCommand, KeyCode::returnKey};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(std::get<KeyDown>(messages[i]).key, order[i]);
        // The ups mirror the downs, so down i pairs with up 9 - i.
        EXPECT_EQ(std::get<KeyUp>(messages[9 - i]).key, order[i]);
    }
    for (const InputEvent& message : messages) {
        const KeyModifiers carried = std::holds_alternative<KeyDown>(message) ? std::get<KeyDown>(message).modifiers
                                                                              : std::get<KeyUp>(message).modifiers;
        EXPECT_FALSE(carried.contains(KeyModifiers::function));
    }
    // Index 4 is the key's own down, after the four modifiers. 0x0F is 0x1F without the function
    // bit 0x10.
    EXPECT_EQ(std::get<KeyDown>(messages[4]).modifiers, KeyModifiers(0x0F));
}

}  // namespace
}  // namespace amberglade
