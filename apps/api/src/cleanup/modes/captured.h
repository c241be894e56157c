#pragma once
// Sealing of processing records: the digest that stands for a request once its context texts are
// emptied, and the polish explanation a delivery shows for a record's diagnostics.
#include "api_error.h"
#include "cleanup/modes/records.h"

#include <optional>
#include <string>

namespace cleanup::modes::captured {

// Lowercase hexadecimal SHA-256 of the request's compact JSON (`operation_id`, `profile_id`,
// `profile_revision`, `context`).
api::Result<std::string> request_digest(const ProcessRequest& request);

// A succeeded record gets its digest (when it has none yet) and then its context texts emptied;
// pending and failed records are left as they are. A digest failure leaves the record unchanged.
api::Result<void> seal_request(ProcessingAttempt& attempt);

// Why a delivered text is (partly) the original; none when it is all the model's.
std::optional<std::string> polish_failure_message(const Diagnostics& diagnostics);

}  // namespace cleanup::modes::captured
