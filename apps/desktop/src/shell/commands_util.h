#pragma once
// Small rules that several command bodies share, so that every caller applies the same one.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace shell {

inline constexpr std::string_view installer_start_message =
    "The installer could not start. Try again, or use the downloaded installer.";

// True when the bytes hold no 0 byte (also for the empty text).
bool has_no_nul(std::string_view bytes);

// Whether the main page's last reported session (compact JSON of its snapshot) is busy: an object
// whose `state` is exactly "saving", "queued", "capturing", "requesting" or "transcribing".
// Anything malformed is not busy.
bool is_busy_state(const std::optional<std::string>& snapshot);

namespace updates {

// The install step's outcome, with every failure replaced by the one installer sentence; the
// failure's own detail is never shown.
template <class T, class E>
base::Expected<T, std::string> installer_start_error(base::Expected<T, E> outcome) {
    if (!outcome) return base::fail(std::string(installer_start_message));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

}  // namespace updates

using TextPair = std::pair<std::string, std::string>;

// The candidate when there is no current pair or either text differs byte for byte; nothing when
// both are equal or there is no candidate.
std::optional<TextPair> keep_if_changed(std::optional<TextPair> candidate, const std::optional<TextPair>& current);

}  // namespace shell
