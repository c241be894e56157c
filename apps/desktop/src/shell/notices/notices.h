#pragma once
// The licence notices shipped beside the program (`notices/`, listed by `notices/index.json`) and
// the product's legal pages. Nothing here writes a file; every command reads again, so a repaired
// installation is seen at once.
#include "base/result.h"
#include "json_records/descriptor.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class CommandTable;
}

namespace shell::notices {

inline constexpr std::string_view index_unreadable_message = "The license list is unreadable. Repair the installation.";
inline constexpr std::string_view index_damaged_message = "The license list is damaged. Repair the installation.";
inline constexpr std::string_view not_listed_message = "That notice is not part of this installation.";
inline constexpr std::string_view missing_message = "This notice is missing. Repair the installation.";
inline constexpr std::string_view too_large_message = "This notice is too large to show. It is in the notices folder.";
inline constexpr std::string_view unknown_link_message = "Unknown link.";
inline constexpr std::string_view page_not_opened_prefix = "The page could not be opened. It is at ";

// A notice shown as text is at most this large; one byte more is refused.
inline constexpr std::uint64_t notice_size_limit = 33'554'432;

struct Notice {
    std::string path;  // relative to the program's folder, starting "notices/"
    std::string title;
    std::string group;
    std::string kind;  // "text" or "source"
    bool operator==(const Notice&) const = default;
};

struct Index {
    std::uint32_t version = 0;
    std::vector<Notice> notices;
    bool operator==(const Index&) const = default;
};

// "notices/" and then plain names only, split on "/" and "\": none empty, ".", "..".
bool plain_notice_path(std::string_view path);

// The listed notices in file order; none when there is no index.
base::Expected<std::vector<Notice>, std::string> read_index(const std::filesystem::path& program_folder);
// The text of a listed "text" notice, invalid UTF-8 replaced by U+FFFD. Only a regular file with
// no link on its way below the program's folder is read, and never more than the limit + 1 bytes.
base::Expected<std::string, std::string> read_notice(const std::filesystem::path& program_folder,
                                                     std::string_view requested);

// The list as the page receives it: each notice with `path`, `title`, `group`, `kind`.
std::string notices_json(const std::vector<Notice>& notices);

// The address of a legal link ("terms", "privacy", "security", "support", "key-openai",
// "key-gemini", "key-grok", "key-openrouter"); none for any other key.
std::optional<std::string> legal_link(std::string_view kind);

// Bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// notices_index, notice_text, notices_folder and legal_open.
void register_notice_commands(CommandTable& table);

}  // namespace shell::notices

template <>
inline constexpr auto json_records::record_fields<shell::notices::Notice> =
    json_records::record<shell::notices::Notice>("Notice", json_records::field("path", &shell::notices::Notice::path),
                                                 json_records::field("title", &shell::notices::Notice::title),
                                                 json_records::field("group", &shell::notices::Notice::group),
                                                 json_records::field("kind", &shell::notices::Notice::kind))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<shell::notices::Index> =
    json_records::record<shell::notices::Index>("Index", json_records::field("version", &shell::notices::Index::version),
                                                json_records::field("notices", &shell::notices::Index::notices))
        .lenient();
