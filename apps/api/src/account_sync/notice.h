#pragma once
// A notice the account sync leaves for the user: a category whose sync stopped, or a reset of the
// account. Its JSON form carries the tag `kind` beside the content `category`:
//   {"kind":"category_stopped","category":"transcripts"}   {"kind":"account_reset"}
#include "account_sync/vocabulary.h"
#include "json_records/records.h"

#include <nlohmann/json.hpp>

#include <string>

namespace account_sync {

enum class NoticeKind : std::uint8_t { category_stopped, account_reset };

struct Notice {
    NoticeKind kind = NoticeKind::account_reset;
    Category category = Category::settings;  // the stopped category; unused for a reset
    bool operator==(const Notice&) const = default;
};

// Compact text, `kind` first and, for a stopped category, `category` second.
std::string notice_compact(const Notice& notice);
// The same members as a generic value (whose later encodings order them by name).
nlohmann::json notice_value(const Notice& notice);
// Reads the object form (keys in any order, other keys skipped) or the two-element array form.
json_records::ReadResult<Notice> read_notice(const nlohmann::json& value);

}  // namespace account_sync

template <>
inline constexpr auto json_records::enum_words<account_sync::NoticeKind> =
    json_records::words("Notice", {"category_stopped", "account_reset"});
