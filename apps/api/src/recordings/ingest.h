#pragma once
// The one-shot ingest: a recording whose audio arrives in one piece is admitted (locks, upload
// slots, quota), streamed into a fresh uploading folder, checked for exactly the declared length,
// given its extents and saved record, and only then renamed to its final folder. A failure, and
// abandoning the task, removes everything it wrote; an existing final folder is never touched.
#include "api_error.h"
#include "http/body.h"
#include "recordings/records.h"
#include "recordings/store.h"
#include "runtime/task.h"

#include <string_view>

namespace recordings::ingest {

inline constexpr std::string_view maintenance_message = "History maintenance is active; retry upload.";
inline constexpr std::string_view server_slots_message = "Server upload slots are full; retry upload.";
inline constexpr std::string_view device_slots_message = "Device upload slots are full; retry upload.";
inline constexpr std::string_view exists_message = "This recording ID already exists; retained audio was not overwritten.";
inline constexpr std::string_view stalled_message = "Upload stopped making progress; retry from retained client audio.";
inline constexpr std::string_view interrupted_message =
    "Upload was interrupted; retry uploading the retained browser recording.";
inline constexpr std::string_view too_long_message = "Audio exceeds the declared byte length; upload was not committed.";
inline constexpr std::string_view incomplete_message =
    "Upload is incomplete; retry uploading the retained browser recording.";

// Room held for an upload of `length` bytes: length + length / 128 + 16 KiB, saturating.
std::uint64_t reservation_bytes(std::uint64_t length);

// `audio` is read to its end; each read may wait the store's upload idle time for data. The
// store must outlive the task.
rt::Task<api::Result<Recording>> store_upload(store::RecordingStore& store, RecordingMetadata metadata,
                                              ::http::Body audio);

}  // namespace recordings::ingest
