#pragma once
// Removal of whole recordings for storage clearing: the final folder and the uploading folder of
// each listed recording go, nothing else. Unlike the deletion of one recording's audio, no
// tombstone stays behind.
#include "api_error.h"
#include "base/uuid.h"
#include "recordings/store.h"
#include "runtime/task.h"

#include <string_view>
#include <vector>

namespace recordings::disk {

inline constexpr std::string_view remove_busy_message = "An upload is active; retry history deletion later.";
inline constexpr std::string_view unexpected_entry_message =
    "Unexpected recording storage entry; retained history was not followed.";

// For each id in order, `recordings/<id>` then `recordings/<id>.uploading`: a missing entry is
// skipped, a real folder is removed with its content, anything else (a file, a link) is refused
// with unexpected_entry_message (storage_failed, not retryable) and nothing behind it is touched.
// Refused at once (rate_limited, retryable) while an upload holds the store; waits for the store's
// file work. The recordings folder is made durable at the end. What went before a failure stays
// gone.
rt::Task<api::Result<void>> remove_recordings(store::RecordingStore& store, std::vector<base::Uuid> recording_ids);

}  // namespace recordings::disk
