#include "account_sync/vocabulary.h"

#include "base/digest.h"

#include <chrono>
#include <span>
#include <string>

namespace account_sync {
namespace {

template <class E, std::size_t N>
std::optional<E> name_lookup(const std::string_view (&names)[N], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

const nlohmann::json* record_member(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

}  // namespace

std::optional<Category> category_named(std::string_view name) { return name_lookup<Category>(category_names, name); }
std::optional<SettingKey> setting_key_named(std::string_view name) {
    return name_lookup<SettingKey>(setting_key_names, name);
}

std::uint64_t unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::filesystem::path portable_path(const std::filesystem::path& dir) { return dir / "portable.json"; }
std::filesystem::path journal_path(const std::filesystem::path& dir) { return dir / "journal.json"; }

std::filesystem::path state_path(const std::filesystem::path& dir, std::string_view project_id, std::string_view uid) {
    std::string input(project_id);
    input.push_back('\0');
    input.append(uid);
    const auto digest = base::sha256(input);
    return dir / (base::to_hex(std::span<const std::uint8_t>(digest.data(), 16)) + ".json");
}

bool is_not_live_transcript(const nlohmann::json& record) {
    const auto* category = record_member(record, "category");
    if (!category || !category->is_string() || category->get_ref<const std::string&>() != "transcripts") return true;
    const auto* content = record_member(record, "content");
    const auto* state = content ? record_member(*content, "state") : nullptr;
    return !(state && state->is_string() && state->get_ref<const std::string&>() == "live");
}

nlohmann::json comparable_value(const nlohmann::json& record) {
    const auto* kind = record_member(record, "kind");
    if (kind && kind->is_string() && kind->get_ref<const std::string&>() == "setting") {
        const auto* value = record_member(record, "value");
        return value ? *value : nlohmann::json();
    }
    return record;
}

}  // namespace account_sync
