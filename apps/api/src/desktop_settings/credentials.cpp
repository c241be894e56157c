#include "desktop_settings/credentials.h"

namespace desktop_settings {

void CloudChecks::record(providers::ProviderId provider, CloudCheck check) {
    std::lock_guard lock(mutex_);
    checks_.insert_or_assign(provider, check);
}

std::optional<CloudCheck> CloudChecks::recorded(providers::ProviderId provider, std::string_view key) const {
    if (provider == providers::ProviderId::local) return std::nullopt;
    std::optional<CloudCheck> kept;
    {
        std::lock_guard lock(mutex_);
        if (auto found = checks_.find(provider); found != checks_.end()) kept = found->second;
    }
    // Hashed outside the lock; a replaced key hides the old result without deleting it.
    if (!kept || kept->key_sha256 != base::sha256(key)) return std::nullopt;
    return kept;
}

}  // namespace desktop_settings
