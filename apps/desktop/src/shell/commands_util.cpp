#include "shell/commands_util.h"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

namespace shell {

bool has_no_nul(std::string_view bytes) {
    if (bytes.size() <= 15) {
        for (const char c : bytes)
            if (c == '\0') return false;
        return true;
    }
    return std::memchr(bytes.data(), 0, bytes.size()) == nullptr;
}

bool is_busy_state(const std::optional<std::string>& snapshot) {
    if (!snapshot) return false;
    const auto value = nlohmann::json::parse(*snapshot, nullptr, false);
    if (!value.is_object()) return false;
    const auto state = value.find("state");
    if (state == value.end() || !state->is_string()) return false;
    const auto& text = state->get_ref<const std::string&>();
    constexpr std::array<std::string_view, 5> busy = {"saving", "queued", "capturing", "requesting", "transcribing"};
    for (const auto word : busy)
        if (text == word) return true;
    return false;
}

std::optional<TextPair> keep_if_changed(std::optional<TextPair> candidate, const std::optional<TextPair>& current) {
    if (!candidate) return std::nullopt;
    if (current && candidate->first == current->first && candidate->second == current->second) return std::nullopt;
    return candidate;
}

}  // namespace shell
