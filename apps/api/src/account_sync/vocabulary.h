#pragma once
// The words of the account sync: its categories, the nine synchronised settings, the failures of a
// cloud exchange, the history enrolment modes and the choices the pages send, each defined once
// with its JSON names in declared order (maps keyed by them are written in that order), plus the
// few helpers over record JSON that every part of the sync shares.
#include "json_records/descriptor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace account_sync {

enum class Category : std::uint8_t { settings, dictionary, transcripts };
enum class SettingKey : std::uint8_t {
    ui_language,
    input_language,
    output_language,
    transcription_model,
    dictation_mode,
    cleanup,
    delivery,
    theme,
    polish_instructions,
};
enum class RemoteError : std::uint8_t {
    offline,
    busy,
    permission_denied,
    reauth_required,
    superseded,
    invalid_response,
    storage_failed,
};
enum class HistoryMode : std::uint8_t { future_only, include_existing };
// Which version wins where both sides changed: the cloud's or the file's, or this device's.
enum class Choice : std::uint8_t { incoming, local };
enum class Disposition : std::uint8_t { restore_once, restore_and_sync };
// How an import meets the local data.
enum class Mode : std::uint8_t { merge, replace_selected };
enum class LocalCopyChoice : std::uint8_t { leave, keep, remove };

inline constexpr std::string_view category_names[] = {"settings", "dictionary", "transcripts"};
inline constexpr std::string_view setting_key_names[] = {
    "ui_language",  "input_language", "output_language", "transcription_model",  "dictation_mode",
    "cleanup",      "delivery",       "theme",           "polish_instructions",
};
inline constexpr std::string_view remote_error_names[] = {
    "offline", "busy", "permission_denied", "reauth_required", "superseded", "invalid_response", "storage_failed",
};

constexpr std::string_view name_of(Category category) { return category_names[static_cast<std::size_t>(category)]; }
constexpr std::string_view name_of(SettingKey key) { return setting_key_names[static_cast<std::size_t>(key)]; }
constexpr std::string_view name_of(RemoteError error) { return remote_error_names[static_cast<std::size_t>(error)]; }

// Exact, case-sensitive look-ups of a name; none for any other text.
std::optional<Category> category_named(std::string_view name);
std::optional<SettingKey> setting_key_named(std::string_view name);

// Milliseconds since the Unix epoch, truncated; 0 for a clock set before 1970.
std::uint64_t unix_now_ms();

// The engine's local files, joined onto a folder the caller owns.
std::filesystem::path portable_path(const std::filesystem::path& dir);
std::filesystem::path journal_path(const std::filesystem::path& dir);
// One state file per account, named by the first 16 bytes of SHA-256(project, 0x00, uid) in hex.
std::filesystem::path state_path(const std::filesystem::path& dir, std::string_view project_id, std::string_view uid);

// False only for a record of category "transcripts" whose content state is "live".
bool is_not_live_transcript(const nlohmann::json& record);
// A setting record's `value` (null when absent); any other record whole.
nlohmann::json comparable_value(const nlohmann::json& record);

}  // namespace account_sync

template <>
inline constexpr auto json_records::enum_words<account_sync::Category> =
    json_records::words("Category", {"settings", "dictionary", "transcripts"});
template <>
inline constexpr auto json_records::enum_words<account_sync::SettingKey> =
    json_records::words("SettingKey", {"ui_language", "input_language", "output_language", "transcription_model",
                                       "dictation_mode", "cleanup", "delivery", "theme", "polish_instructions"});
template <>
inline constexpr auto json_records::enum_words<account_sync::RemoteError> =
    json_records::words("RemoteError", {"offline", "busy", "permission_denied", "reauth_required", "superseded",
                                        "invalid_response", "storage_failed"});
template <>
inline constexpr auto json_records::enum_words<account_sync::HistoryMode> =
    json_records::words("HistoryMode", {"future_only", "include_existing"});
template <>
inline constexpr auto json_records::enum_words<account_sync::Choice> =
    json_records::words("Choice", {"incoming", "local"});
template <>
inline constexpr auto json_records::enum_words<account_sync::Disposition> =
    json_records::words("Disposition", {"restore_once", "restore_and_sync"});
template <>
inline constexpr auto json_records::enum_words<account_sync::Mode> =
    json_records::words("Mode", {"merge", "replace_selected"});
template <>
inline constexpr auto json_records::enum_words<account_sync::LocalCopyChoice> =
    json_records::words("LocalCopyChoice", {"leave", "keep", "remove"});
