#pragma once
// What the recording store tests share: a runtime, a scratch data directory with a store on it,
// a hand-moved Unix clock for session expiry and a manual clock for idle deadlines, canned
// metadata, multipart bodies and small file helpers.
#include "base/uuid.h"
#include "http/body.h"
#include "http/clock.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "limits/setting.h"
#include "limits/storage.h"
#include "recordings/http.h"
#include "recordings/records.h"
#include "recordings/store.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace recordings_test {

namespace fs = std::filesystem;

inline constexpr std::uint64_t start_ms = 1'700'000'000'000;

inline base::Uuid id_of(std::string_view text) { return *base::uuid_from_text(text); }
inline const base::Uuid first_id = id_of("0f8fad5b-d9cb-469f-a165-70867728950e");
inline const base::Uuid second_id = id_of("7c9e6679-7425-40de-944b-e07fc1f90ae7");

inline recordings::RecordingMetadata metadata_of(base::Uuid id, std::uint64_t byte_length) {
    return recordings::RecordingMetadata{id,
                                         start_ms,
                                         "audio/wav",
                                         byte_length,
                                         1'000,
                                         providers::InputLanguage::en,
                                         recordings::CaptureState::complete};
}

// Bytes that differ from one position to the next, so misplaced bytes show.
inline std::string pattern_bytes(std::size_t length, unsigned seed = 7) {
    std::string bytes(length, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline void put(const fs::path& path, std::string_view content) { platform::testing::put_file(path, content); }
inline std::string get(const fs::path& path) { return platform::testing::file_content(path); }

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A form of `parts` (name, content) with the boundary "sorvane-boundary".
inline constexpr std::string_view boundary = "sorvane-boundary";
inline constexpr std::string_view form_content_type = "multipart/form-data; boundary=sorvane-boundary";

struct FormPart {
    std::string name;
    std::string content;
};

inline std::string form_of(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"\r\n\r\n";
        body += part.content;
        body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

inline std::string metadata_json(const recordings::RecordingMetadata& metadata) {
    return json_records::to_compact(json_records::Envelope<recordings::RecordingMetadata>{json_records::ApiVersion::v1, metadata});
}

// A body that arrives in frames of `piece` bytes, all queued at once.
inline http::Body body_in_pieces(const std::string& bytes, std::size_t piece) {
    auto pipe = http::body_pipe();
    for (std::size_t at = 0; at < bytes.size(); at += piece) pipe.writer.write(bytes.substr(at, piece));
    pipe.writer.finish();
    return std::move(pipe.body);
}

// Polls `done` until it holds or ten seconds pass.
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class StoreTest : public ::testing::Test {
protected:
    StoreTest() { open_store(limits::setting::Limits{}); }

    void open_store(limits::setting::Limits limits, std::uint64_t max_upload_bytes = 1'073'741'824) {
        store_.reset();
        ledger_ = limits::storage::StorageLedger::create(data_dir(), limits);
        recordings::store::StoreConfig config;
        config.data_dir = data_dir();
        config.ledger = ledger_;
        config.max_upload_bytes = max_upload_bytes;
        config.unix_now = [this] { return now_ms_.load(); };
        config.clock = clock_;
        auto opened = run(recordings::store::open(std::move(config)));
        ASSERT_TRUE(opened.has_value());
        store_ = std::move(*opened);
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_, std::move(task));
    }

    fs::path data_dir() const { return scratch_.path() / "Data"; }
    fs::path recordings_dir() const { return data_dir() / "recordings"; }
    fs::path final_dir(const base::Uuid& id) const { return recordings_dir() / id.to_string(); }
    fs::path uploading_dir(const base::Uuid& id) const { return recordings_dir() / (id.to_string() + ".uploading"); }

    // A saved recording as an upload leaves it: audio, extents and the saved record.
    void plant_saved(const base::Uuid& id, const std::string& audio) {
        const auto dir = final_dir(id);
        fs::create_directories(dir);
        put(dir / "audio", audio);
        put(dir / "extents.json", json_records::to_compact(recordings::extents_of(audio.size())));
        put(dir / "recording.json",
            json_records::to_compact(recordings::Recording{metadata_of(id, audio.size()),
                                                           recordings::StorageLocation::self_hosted_server,
                                                           recordings::Saved{}}));
    }

    rt::Runtime runtime_{2};
    platform::testing::ScratchDir scratch_{"recordings-test"};
    std::atomic<std::uint64_t> now_ms_{start_ms};
    std::shared_ptr<http::ManualClock> clock_ = std::make_shared<http::ManualClock>();
    std::shared_ptr<limits::storage::StorageLedger> ledger_;
    std::shared_ptr<recordings::store::RecordingStore> store_;
};

// Route access to one store, as the routes ask for it.
inline rt::Task<api::Result<recordings::http::RouteAccess>> access_of(std::shared_ptr<recordings::store::RecordingStore> store) {
    co_return recordings::http::RouteAccess{std::move(store), nullptr};
}

}  // namespace recordings_test
