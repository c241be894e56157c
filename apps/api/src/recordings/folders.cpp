#include "recordings/folders.h"

#include "http/text.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace recordings::folders {
namespace {

namespace files = platform::files;

constexpr std::uint64_t two_to_53 = std::uint64_t{1} << 53;

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_absent(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// The received count of an uploading folder: the journal's offset bounded by the audio's size.
std::uint64_t received_bytes(const std::filesystem::path& folder) {
    std::uint64_t size = 0;
    if (auto audio = files::lstat(folder / "audio")) size = audio->size;
    auto bytes = files::read_file(folder / "upload.json");
    if (!bytes) return size;
    nlohmann::json journal;
    try {
        journal = nlohmann::json::parse(*bytes, nullptr, false);
    } catch (...) {
        return size;
    }
    if (journal.is_discarded()) return size;
    if (!journal.is_object()) return 0;
    const auto offset = journal.find("offset");
    if (offset == journal.end()) return 0;
    if (offset->is_number_unsigned()) return std::min(size, offset->get<std::uint64_t>());
    if (offset->is_number_integer() && offset->get<std::int64_t>() >= 0)
        return std::min(size, static_cast<std::uint64_t>(offset->get<std::int64_t>()));
    return 0;
}

struct AudioFiles {
    bool audio_present = false;
    std::optional<PreparedAudio> prepared;
};

// "audio" of a final folder, and "prepared.pcm" when "prepared.json" names its exact size.
base::IoResult<AudioFiles> look_at_audio(const std::filesystem::path& folder) {
    AudioFiles found;
    auto present = files::exists(folder / "audio");
    if (!present) return base::fail(present.error());
    found.audio_present = *present;
    if (!found.audio_present) return found;
    // Nothing about the prepared copy is an error: without a consistent one, "audio" serves.
    auto count_text = files::read_file(folder / "prepared.json");
    if (!count_text) return found;
    auto count = json_records::read_bytes<std::uint64_t>(*count_text);
    if (!count || *count == 0 || *count % 2 != 0) return found;
    const auto pcm = folder / "prepared.pcm";
    auto status = files::lstat(pcm);
    if (!status || status->type != files::FileType::regular || status->size != *count) return found;
    found.prepared = PreparedAudio{pcm, *count};
    return found;
}

}  // namespace

api::ApiError recording_not_found() {
    return api::ApiError::make(api::ErrorCode::recording_not_found, std::string(not_found_message), false);
}

api::ApiError audio_not_saved() {
    return api::ApiError::make(api::ErrorCode::audio_not_saved, std::string(audio_not_saved_message), false);
}

std::filesystem::path recording_dir(const std::filesystem::path& recordings_dir, const base::Uuid& id) {
    return recordings_dir / id.to_string();
}

std::filesystem::path uploading_path(const std::filesystem::path& recordings_dir, const base::Uuid& id) {
    return recordings_dir / (id.to_string() + ".uploading");
}

api::Result<void> validate_metadata(const RecordingMetadata& metadata, std::uint64_t max_upload_bytes) {
    const auto& mime = metadata.mime_type;
    const bool acceptable = metadata.byte_length >= 1 && metadata.byte_length < two_to_53 &&
                            metadata.byte_length <= max_upload_bytes && metadata.created_at_ms < two_to_53 &&
                            metadata.duration_ms < two_to_53 && mime.size() >= 6 && mime.size() <= 128 &&
                            mime.starts_with("audio/") && ::http::valid_utf8(mime) && !has_control_character(mime) &&
                            metadata.capture_state != CaptureState::capturing;
    if (!acceptable)
        return base::fail(api::ApiError::make(api::ErrorCode::invalid_request, std::string(invalid_metadata_message), false));
    return {};
}

rt::Task<api::Result<Recording>> load_upload_state(std::filesystem::path recordings_dir, base::Uuid id) {
    const auto final_record = recording_dir(recordings_dir, id) / "recording.json";
    auto final_exists = co_await disk::exists(final_record);
    if (!final_exists) co_return base::fail(std::move(final_exists.error()));
    if (*final_exists) co_return co_await disk::read_json<Recording>(final_record);

    const auto folder = uploading_path(recordings_dir, id);
    const auto uploading_record = folder / "recording.json";
    auto uploading_exists = co_await disk::exists(uploading_record);
    if (!uploading_exists) co_return base::fail(std::move(uploading_exists.error()));
    if (!*uploading_exists) co_return base::fail(recording_not_found());
    auto record = co_await disk::read_json<Recording>(uploading_record);
    if (!record) co_return base::fail(std::move(record.error()));

    auto measure = [folder]() -> base::IoResult<std::uint64_t> { return received_bytes(folder); };
    auto received = co_await rt::blocking_io(std::move(measure));
    // Only a failed blocking task lands here; it counts as nothing received.
    record->audio = Uploading{received ? *received : 0};
    co_return std::move(*record);
}

rt::Task<api::Result<Recording>> load_recording(const store::RecordingStore& store, base::Uuid id) {
    co_return co_await load_upload_state(store.recordings_dir, id);
}

rt::Task<api::Result<OpenedAudio>> open_audio(const store::RecordingStore& store, base::Uuid id) {
    auto record = co_await load_upload_state(store.recordings_dir, id);
    if (!record) co_return base::fail(std::move(record.error()));
    if (!std::holds_alternative<Saved>(record->audio)) co_return base::fail(audio_not_saved());

    const auto folder = recording_dir(store.recordings_dir, id);
    auto look = [folder]() { return look_at_audio(folder); };
    auto found = co_await rt::blocking_io(std::move(look));
    if (!found) co_return base::fail(disk::storage_failed(found.error()));
    if (!found->audio_present) co_return base::fail(audio_not_saved());
    co_return OpenedAudio{std::move(record->metadata), folder / "audio", std::move(found->prepared)};
}

rt::Task<api::Result<std::vector<Recording>>> list_recording_entries(const store::RecordingStore& store) {
    // The whole folder in one blocking task: a hop to the pool per record costs more than its read.
    // Only a final folder's record can describe saved audio, so an uploading folder is not read.
    auto list = [dir = store.recordings_dir]() -> base::IoResult<std::vector<Recording>> {
        auto entries = files::list_dir(dir);
        if (!entries) return base::fail(entries.error());
        std::vector<Recording> saved;
        for (const auto& entry : *entries) {
            if (!::http::valid_utf8(entry.name)) continue;
            const auto id = base::uuid_from_text(entry.name);
            if (!id) continue;
            // One recording that cannot be read is left out rather than hiding all the others.
            auto bytes = files::read_file(recording_dir(dir, *id) / "recording.json");
            if (!bytes) continue;
            auto record = json_records::read_bytes<Recording>(*bytes);
            if (record && std::holds_alternative<Saved>(record->audio)) saved.push_back(std::move(*record));
        }
        return saved;
    };
    auto listed = co_await rt::blocking_io(std::move(list));
    if (!listed) co_return base::fail(disk::storage_failed(listed.error()));
    std::vector<Recording> saved = std::move(*listed);
    std::stable_sort(saved.begin(), saved.end(), [](const Recording& a, const Recording& b) {
        return a.metadata.created_at_ms > b.metadata.created_at_ms;
    });
    co_return saved;
}

rt::Task<api::Result<void>> write_extents(std::filesystem::path folder, std::uint64_t length) {
    const auto target = folder / "extents.json";
    const auto extents = extents_of(length);
    co_return co_await disk::write_json_atomic(target, extents);
}

rt::Task<api::Result<void>> sync_folder(std::filesystem::path dir) {
    auto flush = [dir = std::move(dir)]() -> base::IoResult<void> {
        auto flushed = files::fsync_dir(dir);
        // File systems that cannot flush a folder have nothing more to make durable.
        if (!flushed && (flushed.error() == std::errc::invalid_argument || flushed.error() == std::errc::not_supported))
            return {};
        return flushed;
    };
    auto flushed = co_await rt::blocking_io(std::move(flush));
    if (!flushed) co_return base::fail(disk::storage_failed(flushed.error()));
    co_return api::Result<void>{};
}

rt::Task<api::Result<bool>> entry_exists(std::filesystem::path path) {
    auto test = [path = std::move(path)]() -> base::IoResult<bool> {
        auto status = files::lstat(path);
        if (status) return true;
        if (is_absent(status.error())) return false;
        return base::fail(status.error());
    };
    auto found = co_await rt::blocking_io(std::move(test));
    if (!found) co_return base::fail(disk::storage_failed(found.error()));
    co_return *found;
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
    if (this != &other) {
        remove_now();
        folder_ = std::exchange(other.folder_, {});
    }
    return *this;
}

void StagingFolder::remove_now() {
    if (folder_.empty()) return;
    try {
        [[maybe_unused]] auto ignored = files::remove_tree(folder_);
        folder_.clear();
    } catch (...) {
    }
}

}  // namespace recordings::folders
