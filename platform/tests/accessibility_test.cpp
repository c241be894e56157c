// The pure parts of the accessibility facility and the fake that the delivery tests use in place of
// the bus; the real bus is tested in accessibility_gui_test.cpp.
#include "fake_accessibility.h"
#include "platform/accessibility.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using platform::accessibility::FocusKind;
using platform::accessibility::SelectionError;

TEST(AccessibilityLineEnds, every_carriage_return_becomes_one_line_feed) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", ""},
        {"a\r\nb", "a\nb"},
        {"a\rb", "a\nb"},
        {"a\r\r\nb", "a\n\nb"},
        {"a\n\rb", "a\n\nb"},
        {"\r", "\n"},
        {"end\r\n", "end\n"},
        {"plain\nlines\n", "plain\nlines\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::accessibility::normalize_line_ends(c.input), c.expected) << "input: " << c.input;
}

TEST(AccessibilityFocus, only_a_password_field_refuses_the_paste) {
    struct Case {
        FocusKind kind;
        bool allows;
    };
    const Case cases[] = {{FocusKind::no_accessible, true},
                          {FocusKind::no_focused_element, true},
                          {FocusKind::field, true},
                          {FocusKind::password, false}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::accessibility::focus_allows_paste({c.kind, {}}), c.allows) << static_cast<int>(c.kind);
}

TEST(AccessibilityFake, answers_as_the_bus_does) {
    platform::testing::FakeAccessibility bus;
    const platform::testing::FakeField entry{{":1.5", "/entry"}, false, true, "hello world", {{6, 11}}, 0};
    const platform::testing::FakeField password{{":1.5", "/password"}, true, true, "secret", {{0, 6}}, 0};
    bus.focus(10, entry);
    bus.focus(11, password);
    bus.add_application(12);

    auto read = bus.read_selection(10);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "world");
    EXPECT_EQ(bus.read_selection(11).error(), SelectionError::password);
    EXPECT_EQ(bus.read_selection(12).error(), SelectionError::no_focused_element);
    EXPECT_EQ(bus.read_selection(13).error(), SelectionError::no_accessible);
    EXPECT_EQ(bus.focused_element(13)->kind, FocusKind::no_accessible);

    auto baseline = bus.observe(10, "there");
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->expected, "hello there");
    EXPECT_FALSE(bus.arrived(10, *baseline));
    auto pasted = entry;
    pasted.text = "hello there";
    bus.focus(10, pasted);
    EXPECT_TRUE(bus.arrived(10, *baseline));
    EXPECT_FALSE(bus.observe(11, "x"));

    bus.set_answering(false);
    EXPECT_FALSE(bus.focused_element(10));
    EXPECT_EQ(bus.read_selection(10).error(), SelectionError::unanswered);
    EXPECT_FALSE(bus.arrived(10, *baseline));
}

}  // namespace
