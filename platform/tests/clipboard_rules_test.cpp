// Which clipboard contents a snapshot can keep, and the forms a written text offers.
#include "platform/clipboard.h"

#include "fake_clipboard.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::clipboard::Entry;
using platform::clipboard::SecretBytes;
using platform::clipboard::SnapshotFailure;

Entry clip_entry(std::string target, std::string type, std::string data = "x", std::uint8_t format = 8) {
    return Entry{std::move(target), std::move(type), format, SecretBytes(data)};
}

struct SnapshotCase {
    const char* name;
    std::vector<Entry> offered;
    std::optional<SnapshotFailure> failure;
    std::vector<std::string> kept;
};

TEST(ClipboardSnapshotRules, keeps_what_survives_its_owner_and_refuses_the_rest) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    std::vector<SnapshotCase> cases;
    cases.push_back({"empty clipboard is kept as empty", {}, std::nullopt, {}});
    cases.push_back({"text and image, meta targets skipped",
                     [&] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("TARGETS", "ATOM", "1234", 32));
                         v.push_back(clip_entry("UTF8_STRING", "UTF8_STRING", "before"));
                         v.push_back(clip_entry("TIMESTAMP", "INTEGER", "1234", 32));
                         v.push_back(clip_entry("image/png", "image/png", png));
                         return v;
                     }(),
                     std::nullopt,
                     {"UTF8_STRING", "image/png"}});
    cases.push_back({"pixmap only", [] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("PIXMAP", "PIXMAP", "1234", 32));
                         return v;
                     }(),
                     SnapshotFailure::server_handle, {}});
    cases.push_back({"a bitmap target answered with a drawable", [] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("UTF8_STRING", "UTF8_STRING"));
                         v.push_back(clip_entry("BITMAP", "DRAWABLE", "1234", 32));
                         return v;
                     }(),
                     SnapshotFailure::server_handle, {}});
    cases.push_back({"pixmap beside an image form is dropped", [&] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("PIXMAP", "PIXMAP", "1234", 32));
                         v.push_back(clip_entry("image/bmp", "image/bmp", png));
                         return v;
                     }(),
                     std::nullopt, {"image/bmp"}});
    cases.push_back({"only the password-manager hint", [] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("TARGETS", "ATOM", "1234", 32));
                         v.push_back(clip_entry("x-kde-passwordManagerHint", "x-kde-passwordManagerHint", "secret"));
                         return v;
                     }(),
                     SnapshotFailure::only_marker, {}});
    cases.push_back({"the hint beside a password is kept", [] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("x-kde-passwordManagerHint", "x-kde-passwordManagerHint", "secret"));
                         v.push_back(clip_entry("UTF8_STRING", "UTF8_STRING", "hunter2"));
                         return v;
                     }(),
                     std::nullopt, {"x-kde-passwordManagerHint", "UTF8_STRING"}});
    cases.push_back({"an unknown private target is kept", [] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("application/x-some-editor-fragment", "ATOM", "abcd", 32));
                         return v;
                     }(),
                     std::nullopt, {"application/x-some-editor-fragment"}});
    cases.push_back({"exactly 16 MiB", [] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("UTF8_STRING", "UTF8_STRING", std::string(8u << 20, 'a')));
                         v.push_back(clip_entry("STRING", "STRING", std::string(8u << 20, 'a')));
                         return v;
                     }(),
                     std::nullopt, {"UTF8_STRING", "STRING"}});
    cases.push_back({"one byte over 16 MiB", [] {
                         std::vector<Entry> v;
                         v.push_back(clip_entry("UTF8_STRING", "UTF8_STRING", std::string(8u << 20, 'a')));
                         v.push_back(clip_entry("STRING", "STRING", std::string((8u << 20) + 1, 'a')));
                         return v;
                     }(),
                     SnapshotFailure::too_large, {}});

    for (auto& c : cases) {
        auto snapshot = platform::clipboard::assemble_snapshot(std::move(c.offered));
        if (c.failure) {
            ASSERT_FALSE(snapshot) << c.name;
            EXPECT_EQ(snapshot.error(), *c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(snapshot) << c.name;
        std::vector<std::string> kept;
        for (const auto& entry : snapshot->entries) kept.push_back(entry.target);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(ClipboardSnapshotRules, kept_bytes_are_unchanged) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00", 18);
    std::vector<Entry> offered;
    offered.push_back(clip_entry("image/png", "image/png", png));
    auto snapshot = platform::clipboard::assemble_snapshot(std::move(offered));
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->entries.size(), 1u);
    EXPECT_EQ(snapshot->entries[0].data.view(), png);
}

TEST(ClipboardTextForms, private_form_adds_only_the_hint) {
    struct Case {
        const char* text;
        bool private_form;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"hello", false, {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING", "text/plain"}},
        {"hello", true,
         {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING", "text/plain", "x-kde-passwordManagerHint"}},
        // Latin-1 STRING would misread UTF-8, so a non-ASCII text offers only the UTF-8 forms.
        {"gr\xc3\xbc\xc3\x9f", false, {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"}},
    };
    for (const auto& c : cases) {
        auto entries = platform::clipboard::text_entries(c.text, c.private_form);
        std::vector<std::string> targets;
        for (const auto& entry : entries) {
            targets.push_back(entry.target);
            if (entry.target == "x-kde-passwordManagerHint") EXPECT_EQ(entry.data.view(), "secret");
            else EXPECT_EQ(entry.data.view(), c.text) << entry.target;
        }
        EXPECT_EQ(targets, c.targets) << c.text << " private " << c.private_form;
    }
}

TEST(ClipboardTextForms, only_text_targets_count_as_reads) {
    for (const char* target : {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8", "text/plain"})
        EXPECT_TRUE(platform::clipboard::is_text_target(target)) << target;
    for (const char* target : {"TARGETS", "TIMESTAMP", "image/png", "x-kde-passwordManagerHint", "SAVE_TARGETS"})
        EXPECT_FALSE(platform::clipboard::is_text_target(target)) << target;
}

TEST(ClipboardSecretBytes, moved_from_and_wiped_bytes_are_gone) {
    SecretBytes secret(std::string_view("hunter2"));
    SecretBytes taken(std::move(secret));
    EXPECT_EQ(taken.view(), "hunter2");
    EXPECT_EQ(secret.size(), 0u);  // NOLINT(bugprone-use-after-move): the point of the test
    SecretBytes other(std::string_view("x"));
    other = taken;
    EXPECT_EQ(other.view(), "hunter2");
    taken.wipe();
    EXPECT_EQ(taken.size(), 0u);
}

// An allocator that notes every block freed with a nonzero byte still in it.
struct FreedBlocks {
    int freed = 0;
    int dirty = 0;
};
FreedBlocks clip_freed;

template <class T>
struct NotingAllocator {
    using value_type = T;
    NotingAllocator() = default;
    template <class U>
    NotingAllocator(const NotingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* block, std::size_t n) {
        ++clip_freed.freed;
        const auto* bytes = reinterpret_cast<const unsigned char*>(block);
        if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++clip_freed.dirty;
        std::allocator<T>().deallocate(block, n);
    }
    bool operator==(const NotingAllocator&) const { return true; }
};

TEST(ClipboardSecretBytes, a_buffer_that_grows_wipes_each_block_it_leaves) {
    clip_freed = {};
    std::vector<std::uint8_t, NotingAllocator<std::uint8_t>> built;
    const std::string piece = "hunter2-hunter2-";
    std::string expected;
    // Pieces as an INCR transfer brings them: the buffer outgrows its storage many times.
    for (int i = 0; i < 200; ++i) {
        platform::clipboard::append_wiping(built, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        expected += piece;
    }
    EXPECT_EQ(std::string(built.begin(), built.end()), expected);
    EXPECT_GT(clip_freed.freed, 3);
    EXPECT_EQ(clip_freed.dirty, 0) << "a block the bytes outgrew was freed unwiped";
    ::explicit_bzero(built.data(), built.size());
}

TEST(ClipboardMessages, busy_and_unavailable_texts) {
    EXPECT_EQ(platform::clipboard::message(platform::clipboard::Error::busy), "Clipboard is busy. Try again in a moment.");
    EXPECT_EQ(platform::clipboard::message(platform::clipboard::Error::unavailable), "Clipboard owner unavailable.");
}

// The fake keeps the owner's rules, so that tests of the delivery on it mean something.
TEST(FakeClipboardRules, restores_only_its_own_unchanged_contents) {
    platform::testing::FakeClipboard clipboard;
    clipboard.foreign_text("before");
    auto snapshot = clipboard.snapshot();
    ASSERT_TRUE(snapshot);
    auto written = clipboard.write_text("dictated", true);
    ASSERT_TRUE(written);
    EXPECT_NE(written->sequence, 0u);
    clipboard.foreign_text("newer");
    EXPECT_EQ(clipboard.restore(*snapshot, written->sequence).status, platform::clipboard::RestoreStatus::newer_copy_kept);
    EXPECT_EQ(clipboard.text(), "newer");

    written = clipboard.write_text("dictated again", false);
    ASSERT_TRUE(written);
    EXPECT_EQ(clipboard.restore(*snapshot, written->sequence).status, platform::clipboard::RestoreStatus::restored);
    EXPECT_EQ(clipboard.text(), "before");
    EXPECT_EQ(clipboard.hand_over(), platform::clipboard::HandOver::no_manager);
}

TEST(ClipboardTextRead, decodes_one_reply_as_the_context_text) {
    using platform::clipboard::TextReadFailure;
    struct Case {
        std::string name;
        std::string reply;
        std::optional<std::string> text;  // none: too large
    };
    const std::string a_unit_short(65'535, 'a');
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"plain", "plain", "plain"},
        {"stray continuation byte", std::string("a\x80z"), "a\xEF\xBF\xBDz"},
        {"overlong form", std::string("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", std::string("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut short at the end", std::string("ok\xF0\x9F\x98"), "ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"ends at the first NUL", std::string("one\0two", 7), "one"},
        {"a final NUL terminates", std::string("text\0", 5), "text"},
        {"65,536 units", std::string(65'536, 'a'), std::string(65'536, 'a')},
        {"65,536 units and a terminator", std::string(65'536, 'a') + '\0', std::string(65'536, 'a')},
        {"65,537 units", std::string(65'537, 'a'), std::nullopt},
        // What follows a NUL still counts against the limit.
        {"over the limit behind a NUL", "x" + std::string(1, '\0') + std::string(65'536, 'a'), std::nullopt},
        // A character beyond the BMP takes two units: one unit short plus two is over.
        {"a pair that passes the limit", a_unit_short + "\xF0\x9F\x98\x80", std::nullopt},
        {"a pair that meets the limit", std::string(65'534, 'a') + "\xF0\x9F\x98\x80",
         std::string(65'534, 'a') + "\xF0\x9F\x98\x80"},
        {"three-byte characters at the limit", [] {
             std::string s;
             for (int i = 0; i < 65'536; ++i) s += "\xE2\x82\xAC";
             return s;
         }(), [] {
             std::string s;
             for (int i = 0; i < 65'536; ++i) s += "\xE2\x82\xAC";
             return s;
         }()},
        {"far too many bytes", std::string(platform::clipboard::text_read_byte_limit + 1, '\xFF'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto text = platform::clipboard::decode_clipboard_text(c.reply);
        if (c.text) {
            ASSERT_TRUE(text) << c.name;
            EXPECT_EQ(*text, *c.text) << c.name;
        } else {
            ASSERT_FALSE(text) << c.name;
            EXPECT_EQ(text.error(), TextReadFailure::too_large) << c.name;
        }
    }
}

TEST(ClipboardTextRead, reads_the_utf8_form_unless_a_password_manager_marked_it) {
    using platform::clipboard::Entry;
    using platform::clipboard::SecretBytes;
    const auto entry = [](std::string target, std::string_view data) {
        return Entry{target, target, 8, SecretBytes(data)};
    };
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"only a plain STRING form", {entry("STRING", "latin")}, ""},
        {"the utf8 form", {entry("TEXT", "other"), entry("UTF8_STRING", "wanted")}, "wanted"},
        {"marked secret", {entry("UTF8_STRING", "hunter2"), entry("x-kde-passwordManagerHint", "secret")}, ""},
        {"marked before the text", {entry("x-kde-passwordManagerHint", "secret"), entry("UTF8_STRING", "pw")}, ""},
        {"a hint that is not secret", {entry("UTF8_STRING", "kept"), entry("x-kde-passwordManagerHint", "no")}, "kept"},
    };
    for (const auto& c : cases) {
        auto text = platform::clipboard::text_of_entries(c.entries);
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.text) << c.name;
    }
    // The dictation this program writes privately is never read back as context.
    EXPECT_EQ(platform::clipboard::text_of_entries(platform::clipboard::text_entries("dictated", true)).value_or("x"), "");
    EXPECT_EQ(platform::clipboard::text_of_entries(platform::clipboard::text_entries("restored", false)).value_or("x"),
              "restored");
}

}  // namespace
