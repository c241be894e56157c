#include "local_stt/filters.h"

#include "local_stt/text.h"

#include <nlohmann/json.hpp>

namespace providers::cloud {

bool has_overlong_keyterm(const std::vector<std::string>& terms) {
    for (const auto& term : terms) {
        std::size_t characters = 0;
        for (unsigned char byte : term)
            if ((byte & 0xC0) != 0x80) ++characters;
        if (characters > 50) return true;
    }
    return false;
}

bool has_unfit_hint_term(const std::vector<std::string>& terms) {
    for (const auto& term : terms) {
        if (local_stt::trim_white_space(term).empty()) return true;
        if (term.size() > 256) return true;
        if (term.find_first_of("<>\r\n") != std::string::npos) return true;
    }
    return false;
}

}  // namespace providers::cloud

namespace account_sync::history {

std::optional<base::Uuid> RecordIfAttemptListed::operator()(const base::Uuid& record_id, const nlohmann::json& document) const {
    const nlohmann::json* at = &document;
    for (const char* key : {"content", "data", "attempt_id"}) {
        if (!at->is_object()) return std::nullopt;
        auto found = at->find(key);
        if (found == at->end()) return std::nullopt;
        at = &*found;
    }
    if (!at->is_string()) return std::nullopt;
    auto attempt = base::uuid_from_text(at->get_ref<const std::string&>());
    if (!attempt || !attempts_.count(*attempt)) return std::nullopt;
    return record_id;
}

}  // namespace account_sync::history
