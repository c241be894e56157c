#include "jobs/batches/run_item.h"

#include "base/digest.h"
#include "base/time.h"
#include "cleanup/modes/historical.h"
#include "cleanup/modes/routes.h"
#include "jobs/disk.h"
#include "jobs/recording_audio.h"
#include "jobs/runtime.h"
#include "jobs/worker.h"
#include "json_records/value_tree.h"
#include "recordings/records.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace jobs::batches {
namespace {

using api::ApiError;
using api::ErrorCode;

ApiError refused(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }
ApiError storage_failure() { return ApiError::make(ErrorCode::storage_failed, std::string(storage_message), true); }

bool is_local(const std::optional<providers::ModelSelection>& model) {
    return model && model->provider == providers::ProviderId::local;
}

// The saved audio as hashed: the descriptor stays open while recognition runs, so the file the
// digest describes can be checked against the path again once recognition is over.
struct HeldAudio {
    int fd = -1;
    struct stat hashed {};
    HeldAudio() = default;
    HeldAudio(const HeldAudio&) = delete;
    HeldAudio& operator=(const HeldAudio&) = delete;
    ~HeldAudio() {
        if (fd >= 0) ::close(fd);
    }
};

struct HashedAudio {
    std::string digest;
    std::shared_ptr<HeldAudio> held;
};

std::optional<HashedAudio> hash_audio(const std::filesystem::path& path) {
    auto held = std::make_shared<HeldAudio>();
    held->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (held->fd < 0) return std::nullopt;
    base::Sha256Stream digest;
    std::array<std::uint8_t, audio_hash_piece> piece{};
    for (;;) {
        const ssize_t got = ::read(held->fd, piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        digest.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(got)));
    }
    if (::fstat(held->fd, &held->hashed) != 0) return std::nullopt;
    const auto sum = digest.finish();
    return HashedAudio{base::to_hex(sum), std::move(held)};
}

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the path still names the hashed file, unchanged since the hash.
bool still_hashed(const HeldAudio& held, const std::filesystem::path& path) {
    struct stat now {};
    struct stat named {};
    if (::fstat(held.fd, &now) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return named.st_dev == now.st_dev && named.st_ino == now.st_ino && now.st_size == held.hashed.st_size &&
           same_time(now.st_mtim, held.hashed.st_mtim) && same_time(now.st_ctim, held.hashed.st_ctim);
}

// What a branch hands to the final step.
struct Produced {
    std::string raw_text;
    std::string text;
    std::optional<providers::Transcript> transcript;
    std::optional<base::Uuid> reused_from;
};

rt::Task<api::Result<Produced>> transcribe_branch(const ItemServices& services, const VersionIndex& index,
                                                  const Batch& batch, const Item& item) {
    if (!services.recordings) co_return base::fail(storage_failure());
    auto audio = co_await services.recordings->open_audio(item.source.recording_id);
    if (!audio) co_return base::fail(std::move(audio.error()));
    const std::filesystem::path path = (*audio)->audio_path;
    // Named before it is awaited (see rt::blocking).
    auto hash = [path] { return hash_audio(path); };
    auto hashed = co_await rt::blocking(std::move(hash));
    if (!hashed) co_return base::fail(storage_failure());
    if (hashed->digest != item.input_hash) co_return base::fail(refused(audio_changed_message));

    if (batch.is_cloud_work()) {
        if (const Version* earlier = index.reusable(item.fingerprint))
            co_return Produced{earlier->raw_text, earlier->text, earlier->transcript, earlier->id};
    }

    const auto& options = batch.request.options;
    const providers::ProviderHandle provider = runtime::find_provider(services.providers, options.selection.provider);
    if (!provider) co_return base::fail(refused(provider_missing_message));

    std::optional<WorkPermit> permit = services.work ? services.work->acquire_work_permit() : std::nullopt;
    if (!permit) co_return base::fail(ApiError::make(ErrorCode::rate_limited, std::string(recognition_busy_message), true));
    auto recognised = co_await rt::with_timeout(services.work_timeout, provider->transcribe(*audio, options));
    permit.reset();
    if (!recognised)
        co_return base::fail(ApiError::make(ErrorCode::provider_timeout, std::string(recognition_timeout_message), true));
    if (!*recognised) co_return base::fail(std::move(recognised->error()));

    auto held = hashed->held;
    auto recheck = [held, path] { return still_hashed(*held, path); };
    const bool unchanged = co_await rt::blocking(std::move(recheck));
    if (!unchanged) co_return base::fail(refused(audio_changed_message));

    providers::Transcript transcript = std::move(**recognised);
    std::string raw = transcript.raw_text;
    co_return Produced{raw, raw, std::move(transcript), std::nullopt};
}

rt::Task<api::Result<Produced>> cleanup_branch(const ItemServices& services, const VersionIndex& index,
                                               const Batch& batch, const Item& item) {
    if (!services.jobs) co_return base::fail(storage_failure());
    auto source = co_await resolve_raw_source(item.source, index, *services.jobs);
    if (!source) co_return base::fail(std::move(source.error()));
    if (input_hash(source->raw_text) != item.input_hash) co_return base::fail(refused(raw_text_changed_message));
    auto planned = fingerprint(item.input_hash, batch.request, cleanup_identity(batch.execution_identity, *source));
    if (!planned) co_return base::fail(std::move(planned.error()));
    if (*planned != item.fingerprint) co_return base::fail(refused(metadata_changed_message));

    if (batch.is_cloud_work()) {
        if (const Version* earlier = index.reusable(item.fingerprint))
            co_return Produced{source->raw_text, earlier->text, *source, earlier->id};
    }
    if (!batch.request.profile) co_return base::fail(refused(no_profile_message));
    if (!services.clean) co_return base::fail(storage_failure());
    auto cleaned = co_await services.clean(*batch.request.profile, source->raw_text, batch.request.options.vocabulary);
    if (!cleaned) co_return base::fail(std::move(cleaned.error()));
    std::string raw = source->raw_text;
    co_return Produced{std::move(raw), std::move(*cleaned), std::move(*source), std::nullopt};
}

}  // namespace

bool Batch::is_cloud_work() const {
    if (request.operation == Operation::transcribe) return request.options.selection.provider != providers::ProviderId::local;
    if (!request.profile) return false;
    return !is_local(request.profile->text_model) && !is_local(request.profile->fallback_model);
}

std::string input_hash(std::string_view text) { return base::sha256_bytes(text); }

nlohmann::json cleanup_identity(const nlohmann::json& execution, const providers::Transcript& source) {
    nlohmann::json identity = nlohmann::json::object();
    identity["execution"] = execution;
    identity["source_input_language"] = json_records::to_value(source.input_language);
    identity["source_output_language"] = json_records::to_value(source.output_language);
    identity["source_selection"] = json_records::to_value(source.selection);
    return identity;
}

api::Result<std::string> fingerprint(std::string_view input_hash, const PlanRequest& request,
                                     const nlohmann::json& identity) {
    try {
        nlohmann::json document = nlohmann::json::object();
        document["identity"] = identity;
        document["input"] = std::string(input_hash);
        document["operation"] = request.operation == Operation::cleanup ? "cleanup" : "transcribe";
        document["options"] = json_records::to_value(request.options);
        document["profile"] = request.profile ? json_records::to_value(*request.profile) : nlohmann::json(nullptr);
        document["stage"] = std::string(fingerprint_stage);
        return base::sha256_bytes(json_records::value_to_compact(document));
    } catch (...) {
        return base::fail(storage_failure());
    }
}

VersionIndex VersionIndex::build(const std::vector<Batch>& batches) {
    VersionIndex index;
    for (const auto& batch : batches)
        for (const auto& item : batch.items)
            if (item.state == item_succeeded && item.version) index.add(*item.version);
    return index;
}

void VersionIndex::add(const Version& version) {
    by_fingerprint_.try_emplace(version.fingerprint, version);
    by_id_[version.id].push_back(version);
}

const Version* VersionIndex::reusable(std::string_view fingerprint) const {
    const auto found = by_fingerprint_.find(fingerprint);
    return found == by_fingerprint_.end() ? nullptr : &found->second;
}

const Version* VersionIndex::source_version(const base::Uuid& version_id, const base::Uuid& recording_id) const {
    const auto found = by_id_.find(version_id);
    if (found == by_id_.end()) return nullptr;
    for (const auto& version : found->second)
        if (version.source.recording_id == recording_id) return &version;
    return nullptr;
}

ItemServices services_of(std::shared_ptr<runtime::JobsRuntime> runtime) {
    ItemServices services;
    services.recordings = recording_audio(runtime->recordings);
    services.providers = runtime->providers;
    services.work = runtime->work;
    if (runtime->work) services.work_timeout = runtime->work->limits().work_timeout;
    services.jobs = runtime->jobs;
    std::weak_ptr<runtime::JobsRuntime> weak = runtime;
    services.clean = [weak](cleanup::modes::ModeProfile profile, std::string raw_text,
                            vocabulary::Vocabulary vocabulary) -> rt::Task<api::Result<std::string>> {
        auto held = weak.lock();
        if (!held) co_return base::fail(storage_failure());
        auto modes = co_await cleanup::modes::routes::mode_store(std::move(held));
        if (!modes) co_return base::fail(std::move(modes.error()));
        co_return co_await cleanup::modes::historical::run_cleanup(std::move(*modes), std::move(profile),
                                                                   std::move(raw_text), std::move(vocabulary));
    };
    return services;
}

rt::Task<api::Result<providers::Transcript>> resolve_raw_source(const Source& source, const VersionIndex& index,
                                                                disk::JobAccess& jobs) {
    if (source.job_id && source.version_id) co_return base::fail(refused(two_sources_message));
    if (!source.job_id && !source.version_id) co_return base::fail(refused(no_source_message));
    if (source.version_id) {
        const Version* version = index.source_version(*source.version_id, source.recording_id);
        if (!version) co_return base::fail(refused(version_unavailable_message));
        if (!version->transcript) co_return base::fail(refused(version_metadata_message));
        co_return *version->transcript;
    }
    auto job = co_await jobs.load_job(*source.job_id);
    if (!job) co_return base::fail(std::move(job.error()));
    if (job->request.recording_id != source.recording_id) co_return base::fail(refused(other_recording_message));
    const auto* done = std::get_if<Succeeded>(&job->status);
    if (!done) co_return base::fail(refused(unsuccessful_source_message));
    co_return done->result.transcript;
}

rt::Task<api::Result<Version>> run_item(const ItemServices& services, const VersionIndex& index, const Batch& batch,
                                        std::size_t item_index) {
    const Item& item = batch.items.at(item_index);
    auto current = [&services]() -> rt::Task<nlohmann::json> {
        if (services.identity) co_return co_await services.identity();
        co_return co_await cleanup::modes::historical::execution_identity();
    };
    auto before = co_await current();
    if (!cleanup::modes::historical::same_identity(batch.execution_identity, before))
        co_return base::fail(refused(identity_changed_message));

    api::Result<Produced> produced = base::fail(storage_failure());
    if (batch.request.operation == Operation::cleanup)
        produced = co_await cleanup_branch(services, index, batch, item);
    else
        produced = co_await transcribe_branch(services, index, batch, item);
    if (!produced) co_return base::fail(std::move(produced.error()));

    auto after = co_await current();
    if (!cleanup::modes::historical::same_identity(batch.execution_identity, after))
        co_return base::fail(refused(identity_changed_during_message));

    Version version;
    version.id = base::Uuid::random_v4();
    version.source = item.source;
    version.input_hash = item.input_hash;
    version.fingerprint = item.fingerprint;
    version.raw_text = std::move(produced->raw_text);
    version.text = std::move(produced->text);
    version.transcript = std::move(produced->transcript);
    version.reused_from = produced->reused_from;
    version.created_at_ms = services.clock ? services.clock() : base::unix_now_ms();
    co_return version;
}

}  // namespace jobs::batches
