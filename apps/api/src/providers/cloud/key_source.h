#pragma once
// Where a cloud backend gets its provider's API key. Every call reads afresh (nothing is cached),
// so a key the user stores or removes counts from the next request on. Reading may wait on the
// keyring: callers on an executor ask on the blocking pool.
#include "providers/records.h"

#include <optional>
#include <string>

namespace providers::cloud::credentials {

class KeySource {
public:
    virtual ~KeySource() = default;
    // The normalised key the provider uses now; never for the local provider.
    virtual std::optional<std::string> api_key(ProviderId provider) const = 0;
};

}  // namespace providers::cloud::credentials
