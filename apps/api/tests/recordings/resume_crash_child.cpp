// The uploader the crash test kills: opens the store on the data directory it is given, opens a
// resumable upload of the source file through the routes and appends it in 1 MiB chunks,
// writing one byte to the descriptor it was given after every chunk the store accepted.
#include "base/digest.h"
#include "http/test_client.h"
#include "json_records/envelope.h"
#include "limits/storage.h"
#include "recordings/http.h"
#include "recordings/records.h"
#include "recordings/resume.h"
#include "recordings/store.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

rt::Task<api::Result<recordings::http::RouteAccess>> access_of(std::shared_ptr<recordings::store::RecordingStore> store) {
    co_return recordings::http::RouteAccess{std::move(store), nullptr};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: resume_crash_child DATA-DIR SOURCE RECORDING-ID PROGRESS-FD\n");
        return 64;
    }
    const std::filesystem::path data_dir = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string audio = read.str();
    const auto id = base::uuid_from_text(argv[3]);
    const int progress = std::atoi(argv[4]);
    if (!id || audio.empty()) return 65;

    rt::Runtime runtime(2);
    recordings::store::StoreConfig config;
    config.data_dir = data_dir;
    config.ledger = limits::storage::StorageLedger::create(data_dir, limits::setting::Limits{});
    auto store = rt::block_on(runtime, recordings::store::open(std::move(config)));
    if (!store) return 2;
    auto shared = std::move(*store);
    limits::setting::MapEnvironment env;
    auto table = recordings::http::router(runtime.executor(), [shared] { return access_of(shared); }, {&env, nullptr});
    http::TestClient client(http::Router::build(std::move(table), http::static_fallback(), {}), runtime.executor());

    const recordings::RecordingMetadata metadata{*id, 1'700'000'000'000, "audio/wav", audio.size(), 1'000,
                                                 providers::InputLanguage::en, recordings::CaptureState::complete};
    const recordings::Identity identity{metadata, base::sha256_bytes(audio)};
    const std::string target = "/api/v1/recordings/" + id->to_string() + "/upload";
    auto opened = client.call(http::Method::post, target, {{"content-type", "application/json"}},
                              json_records::to_compact(json_records::Envelope<recordings::Identity>{
                                  json_records::ApiVersion::v1, identity}));
    if (opened.status != 200) return 3;
    auto status = json_records::read_bytes<json_records::Envelope<recordings::UploadStatus>>(opened.body);
    if (!status) return 4;
    const std::string session = status->data.session_id.to_string();
    for (std::uint64_t offset = status->data.offset; offset < audio.size(); offset += recordings::resume::max_chunk_bytes) {
        auto chunk = client.call(http::Method::patch, target, {{"upload-session", session}, {"upload-offset", std::to_string(offset)}},
                                 audio.substr(offset, recordings::resume::max_chunk_bytes));
        if (chunk.status != 200) return 5;
        if (::write(progress, "c", 1) != 1) return 6;
    }
    return 0;
}
