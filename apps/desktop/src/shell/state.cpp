#include "shell/state.h"

#include <algorithm>

namespace shell {

void RecentStops::record(const base::Uuid& id, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    const auto known = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == id; });
    if (known != entries_.end()) return;
    entries_.emplace_back(id, at);
    while (entries_.size() > limit) entries_.pop_front();
}

std::optional<std::chrono::steady_clock::time_point> RecentStops::find(const base::Uuid& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& [known, at] : entries_)
        if (known == id) return at;
    return std::nullopt;
}

std::deque<std::pair<base::Uuid, std::chrono::steady_clock::time_point>> RecentStops::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace shell
