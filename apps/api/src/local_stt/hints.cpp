#include "local_stt/hints.h"

#include "vocabulary/scope.h"

#include <algorithm>

namespace local_stt {

std::vector<std::string> scoped_hint_list(const base::Uuid& recording_id, const std::vector<std::string>& hints,
                                          std::string_view prompt_text) {
    const std::size_t used = vocabulary::scope::estimate_tokens(prompt_text);
    const std::size_t budget = std::min<std::size_t>(used > 210 ? 0 : 210 - used, 128);
    auto selected = vocabulary::scope::select_hints(hints, vocabulary::scope::lookup(recording_id), budget);
    if (!prompt_text.empty()) selected.emplace_back(prompt_text);
    return selected;
}

}  // namespace local_stt
