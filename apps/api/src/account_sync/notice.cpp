#include "account_sync/notice.h"

#include "json_records/value_tree.h"

namespace account_sync {
namespace {

constexpr std::string_view expected_notice = "adjacently tagged enum Notice";

json_records::ReadError data_error(json_records::ErrorCode code, std::string message) {
    json_records::ReadError error;
    error.kind = json_records::ErrorKind::data;
    error.code = code;
    error.message = std::move(message);
    return error;
}

// The found value as the record readers spell it, taken from their own message for a value that
// is not a boolean ("invalid type: <found>, expected a boolean").
std::string found_value(const nlohmann::json& value) {
    if (value.is_boolean()) return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    auto read = json_records::read_value<bool>(value);
    if (read) return "boolean";
    std::string message = read.error().message;
    constexpr std::string_view prefix = "invalid type: ";
    constexpr std::string_view suffix = ", expected a boolean";
    if (message.starts_with(prefix)) message.erase(0, prefix.size());
    if (message.ends_with(suffix)) message.erase(message.size() - suffix.size());
    return message;
}

json_records::ReadResult<Notice> with_content(NoticeKind kind, const nlohmann::json* content) {
    if (kind == NoticeKind::account_reset) {
        if (content && !content->is_null())
            return base::fail(data_error(json_records::ErrorCode::invalid_type,
                                         "invalid type: " + found_value(*content) +
                                             ", expected unit variant Notice::AccountReset"));
        return Notice{kind, Category::settings};
    }
    if (!content) return base::fail(data_error(json_records::ErrorCode::missing_field, "missing field `category`"));
    auto category = json_records::read_value<Category>(*content);
    if (!category) return base::fail(std::move(category.error()));
    return Notice{kind, *category};
}

}  // namespace

std::string notice_compact(const Notice& notice) {
    std::string out = "{\"kind\":";
    out += json_records::to_compact(notice.kind);
    if (notice.kind == NoticeKind::category_stopped) {
        out += ",\"category\":";
        out += json_records::to_compact(notice.category);
    }
    out += '}';
    return out;
}

nlohmann::json notice_value(const Notice& notice) {
    nlohmann::json out{{"kind", notice.kind == NoticeKind::account_reset ? "account_reset" : "category_stopped"}};
    if (notice.kind == NoticeKind::category_stopped) out["category"] = name_of(notice.category);
    return out;
}

json_records::ReadResult<Notice> read_notice(const nlohmann::json& value) {
    if (value.is_array()) {
        if (value.size() < 2)
            return base::fail(data_error(json_records::ErrorCode::invalid_length,
                                         "invalid length " + std::to_string(value.size()) + ", expected " +
                                             std::string(expected_notice)));
        if (value.size() > 2)
            return base::fail(data_error(json_records::ErrorCode::invalid_length,
                                         "invalid length " + std::to_string(value.size()) +
                                             ", expected fewer elements in array"));
        auto kind = json_records::read_value<NoticeKind>(value[0]);
        if (!kind) return base::fail(std::move(kind.error()));
        return with_content(*kind, &value[1]);
    }
    if (!value.is_object())
        return base::fail(data_error(json_records::ErrorCode::invalid_type,
                                     "invalid type: " + found_value(value) + ", expected " +
                                         std::string(expected_notice)));
    const auto tag = value.find("kind");
    if (tag == value.end()) return base::fail(data_error(json_records::ErrorCode::missing_field, "missing field `kind`"));
    auto kind = json_records::read_value<NoticeKind>(*tag);
    if (!kind) return base::fail(std::move(kind.error()));
    const auto content = value.find("category");
    return with_content(*kind, content == value.end() ? nullptr : &*content);
}

}  // namespace account_sync
