#pragma once
// Small filters built with the local engine for two neighbours: the vocabulary terms a cloud
// request may carry, and the history records whose attempt is in a set. Pure; none allocates.
#include "base/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace providers::cloud {

// Some term holds more than 50 characters (Unicode scalar values).
bool has_overlong_keyterm(const std::vector<std::string>& terms);
// Some term is blank once trimmed of White_Space, longer than 256 bytes, or holds <, >, CR or LF.
bool has_unfit_hint_term(const std::vector<std::string>& terms);

}  // namespace providers::cloud

namespace account_sync::history {

// Selects a record whose document's content.data.attempt_id is a UUID in the set.
class RecordIfAttemptListed {
public:
    explicit RecordIfAttemptListed(const std::set<base::Uuid>& attempts) : attempts_(attempts) {}
    std::optional<base::Uuid> operator()(const base::Uuid& record_id, const nlohmann::json& document) const;

private:
    const std::set<base::Uuid>& attempts_;
};

inline RecordIfAttemptListed record_if_attempt_listed(const std::set<base::Uuid>& attempts) { return RecordIfAttemptListed(attempts); }

}  // namespace account_sync::history
