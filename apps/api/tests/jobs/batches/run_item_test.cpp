// One historical batch item run against fakes of the recording store, the speech providers, the
// work limiter and the job store: every check of the plan, reuse, and the work itself.
#include "jobs/batches/run_item.h"

#include "base/digest.h"
#include "cleanup/modes/routes.h"
#include "cleanup/modes/historical.h"
#include "jobs/runtime.h"
#include "jobs/disk.h"
#include "memory_jobs.h"
#include "json_records/records.h"
#include "recordings/records.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

namespace {

namespace batches = jobs::batches;
namespace fs = std::filesystem;
using base::Uuid;
using providers::ModelSelection;
using providers::ProviderId;
using json = nlohmann::json;

const Uuid recording_a = *base::uuid_from_text("10000000-0000-4000-8000-00000000000a");
const Uuid recording_b = *base::uuid_from_text("10000000-0000-4000-8000-00000000000b");
const Uuid job_a = *base::uuid_from_text("20000000-0000-4000-8000-00000000000a");

class Recordings final : public jobs::RecordingAudio {
public:
    fs::path audio;
    std::atomic<int> opened{0};
    rt::Task<api::Result<jobs::OpenedAudio>> open_audio(Uuid) override {
        ++opened;
        auto made = std::make_shared<recordings::OpenedAudio>();
        made->audio_path = audio;
        co_return jobs::OpenedAudio(std::move(made));
    }
};

class Speech final : public providers::TranscriptionProvider {
public:
    ProviderId id = ProviderId::openai;
    bool hang = false;
    std::function<void()> while_running;  // runs inside the recognition
    std::atomic<int> calls{0};
    providers::ProviderStatus status() const override { return {providers::ExecutionLocation::cloud, true, true, id}; }
    providers::ProviderId provider_id() const override { return id; }
    bool retry_automatically(const api::ApiError&) const override { return false; }
    bool ready() const override { return true; }
    void clear_caches() override {}
    rt::Task<api::Result<providers::Transcript>> transcribe(jobs::OpenedAudio, jobs::TranscriptionOptions options) override {
        ++calls;
        if (while_running) while_running();
        while (hang) co_await rt::sleep_for(std::chrono::seconds(60));
        providers::Transcript transcript;
        transcript.raw_text = "heard again";
        transcript.selection = options.selection;
        co_return transcript;
    }
};

class Work final : public jobs::WorkCapacity {
public:
    bool free = true;
    std::shared_ptr<int> token = std::make_shared<int>(0);
    api::Result<jobs::QueueSlot> reserve_queue_slot(bool) override { return jobs::QueueSlot{}; }
    std::optional<jobs::WorkPermit> acquire_work_permit() override {
        if (!free) return std::nullopt;
        return jobs::WorkPermit(std::shared_ptr<void>(token, token.get()));
    }
    long held() const { return token.use_count() - 1; }
};

json identity_of(int version) { return json{{"custom_models", json::array()}, {"prompt_version", version}}; }

class RunItem : public ::testing::Test {
public:  // the case tables arrange the fixture through a reference
    platform::testing::ScratchDir scratch{"sorvane-run-item"};
    rt::Runtime runtime{2};
    std::shared_ptr<Recordings> recordings = std::make_shared<Recordings>();
    std::shared_ptr<Speech> speech = std::make_shared<Speech>();
    std::shared_ptr<Work> work = std::make_shared<Work>();
    std::shared_ptr<jobs::testing::MemoryJobs> job_store = std::make_shared<jobs::testing::MemoryJobs>();
    std::mutex identity_mutex;
    json identity = identity_of(5);
    std::vector<json> identities;  // answered one after the other when set, then `identity`
    std::vector<std::tuple<cleanup::modes::ModeProfile, std::string, vocabulary::Vocabulary>> cleaned;
    batches::ItemServices services;

    void SetUp() override {
        recordings->audio = scratch / "audio";
        std::ofstream(recordings->audio, std::ios::binary) << std::string(200'000, 'a') << "tail";
        services.identity = [this]() -> rt::Task<json> {
            std::lock_guard lock(identity_mutex);
            if (!identities.empty()) {
                json next = identities.front();
                identities.erase(identities.begin());
                co_return next;
            }
            co_return identity;
        };
        services.recordings = recordings;
        services.providers = {speech};
        services.work = work;
        services.jobs = job_store;
        services.clock = [] { return std::uint64_t{1234}; };
        services.clean = [this](cleanup::modes::ModeProfile profile, std::string raw,
                                vocabulary::Vocabulary vocabulary) -> rt::Task<api::Result<std::string>> {
            cleaned.emplace_back(profile, raw, vocabulary);
            co_return "Cleaned: " + raw;
        };
    }
    void TearDown() override { runtime.stop(); }

    std::string audio_digest() const {
        std::ifstream in(recordings->audio, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        return base::sha256_bytes(bytes);
    }

    // A transcription batch of one item planned now, as the planner does it.
    batches::Batch transcribe_batch(ProviderId provider = ProviderId::openai) {
        batches::Batch batch;
        batch.id = Uuid::random_v4();
        batch.state = "running";
        batch.execution_identity = identity_of(5);
        batch.request.id = batch.id;
        batch.request.operation = batches::Operation::transcribe;
        batch.request.options.selection = {provider, "whisper-1"};
        batches::Item item;
        item.source.recording_id = recording_a;
        item.state = "running";
        item.input_hash = audio_digest();
        item.fingerprint = *batches::fingerprint(item.input_hash, batch.request, batch.execution_identity);
        batch.request.sources = {item.source};
        batch.items = {item};
        return batch;
    }

    providers::Transcript saved_transcript(std::string raw = "the saved words") {
        providers::Transcript transcript;
        transcript.raw_text = std::move(raw);
        transcript.selection = {ProviderId::openai, "whisper-1"};
        return transcript;
    }

    void save_job(const Uuid& id, const Uuid& recording, std::optional<providers::Transcript> transcript) {
        jobs::Job job;
        job.id = id;
        job.request.recording_id = recording;
        if (transcript)
            job.status = jobs::Succeeded{jobs::TranscriptionResult{*transcript, cleanup::ResultOff{}}};
        else
            job.status = jobs::Queued{};
        job_store->put(job);
    }

    // A cleanup batch of one item over `source`, planned from `planned` (the raw transcript then).
    batches::Batch cleanup_batch(batches::Source source, const providers::Transcript& planned,
                                 std::optional<ModelSelection> model = ModelSelection{ProviderId::grok, "grok-4.6"}) {
        batches::Batch batch;
        batch.id = Uuid::random_v4();
        batch.state = "running";
        batch.execution_identity = identity_of(5);
        batch.request.id = batch.id;
        batch.request.operation = batches::Operation::cleanup;
        batch.request.options.vocabulary.hints = {"Sorvane"};
        cleanup::modes::ModeProfile profile;
        profile.id = "super";
        profile.name = "Super";
        profile.kind = cleanup::modes::ModeKind::super;
        profile.instructions = "Polish.";
        profile.text_model = model;
        batch.request.profile = profile;
        batches::Item item;
        item.source = source;
        item.state = "running";
        item.input_hash = batches::input_hash(planned.raw_text);
        item.fingerprint = *batches::fingerprint(item.input_hash, batch.request,
                                                 batches::cleanup_identity(batch.execution_identity, planned));
        batch.items = {item};
        return batch;
    }

    api::Result<batches::Version> run_item(const batches::Batch& batch, const batches::VersionIndex& index = {}) {
        return rt::block_on(runtime, batches::run_item(services, index, batch, 0));
    }
};

// A stored batch whose only item succeeded with `version`.
batches::Batch stored_with(batches::Version version, std::string state = "succeeded") {
    batches::Batch batch;
    batch.id = Uuid::random_v4();
    batches::Item item;
    item.source = version.source;
    item.state = std::move(state);
    item.fingerprint = version.fingerprint;
    item.version = std::move(version);
    batch.items.push_back(std::move(item));
    return batch;
}

batches::Version version_of(const Uuid& recording, std::string fingerprint, std::string text) {
    batches::Version version;
    version.id = Uuid::random_v4();
    version.source.recording_id = recording;
    version.fingerprint = std::move(fingerprint);
    version.raw_text = "earlier raw";
    version.text = std::move(text);
    return version;
}

void expect_error(const api::Result<batches::Version>& got, api::ErrorCode code, std::string_view message, bool retryable,
                  const std::string& name) {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().code, code) << name;
    EXPECT_EQ(got.error().message, message) << name;
    EXPECT_EQ(got.error().retryable, retryable) << name;
}

TEST(VersionIndex, answers_the_first_succeeded_version_in_listing_order) {
    auto first = version_of(recording_a, "f1", "first");
    auto second = version_of(recording_a, "f1", "second");
    auto failed = version_of(recording_b, "f2", "failed");
    const auto index = batches::VersionIndex::build({stored_with(failed, "failed"), stored_with(first), stored_with(second)});
    ASSERT_NE(index.reusable("f1"), nullptr);
    EXPECT_EQ(index.reusable("f1")->text, "first");
    EXPECT_EQ(index.reusable("f2"), nullptr);
    EXPECT_EQ(index.source_version(failed.id, recording_b), nullptr);
    ASSERT_NE(index.source_version(second.id, recording_a), nullptr);
    EXPECT_EQ(index.source_version(second.id, recording_b), nullptr);

    auto later = index;
    later.add(version_of(recording_a, "f1", "made in this pass"));
    later.add(version_of(recording_b, "f3", "new"));
    EXPECT_EQ(later.reusable("f1")->text, "first");
    EXPECT_EQ(later.reusable("f3")->text, "new");
}

TEST_F(RunItem, a_transcription_checks_the_plan_then_recognises_once) {
    auto batch = transcribe_batch();
    auto version = run_item(batch);
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->source, batch.items[0].source);
    EXPECT_EQ(version->input_hash, batch.items[0].input_hash);
    EXPECT_EQ(version->fingerprint, batch.items[0].fingerprint);
    EXPECT_EQ(version->raw_text, "heard again");
    EXPECT_EQ(version->text, "heard again");
    ASSERT_TRUE(version->transcript);
    EXPECT_EQ(version->transcript->raw_text, "heard again");
    EXPECT_FALSE(version->reused_from);
    EXPECT_EQ(version->created_at_ms, 1234u);
    EXPECT_EQ(version->id.bytes[6] >> 4, 4);
    EXPECT_EQ(speech->calls.load(), 1);
    EXPECT_EQ(work->held(), 0);
}

TEST_F(RunItem, transcription_failures) {
    struct Case {
        std::string name;
        std::function<void(RunItem&, batches::Batch&)> arrange;
        api::ErrorCode code;
        std::string_view message;
        bool retryable;
        bool recognised;
    };
    using E = api::ErrorCode;
    const std::vector<Case> cases = {
        {"routing changed before the run",
         [](RunItem& t, batches::Batch&) { t.identity = identity_of(4); }, E::invalid_request,
         batches::identity_changed_message, false, false},
        {"routing changed during the run",
         [](RunItem& t, batches::Batch&) { t.identities = {identity_of(5), identity_of(6)}; }, E::invalid_request,
         batches::identity_changed_during_message, false, true},
        {"one byte of the audio rewritten",
         [](RunItem& t, batches::Batch&) {
             std::fstream file(t.recordings->audio, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(100'000);
             file.put('b');
         },
         E::invalid_request, batches::audio_changed_message, false, false},
        {"audio replaced while it is recognised",
         [](RunItem& t, batches::Batch&) {
             const auto path = t.recordings->audio;
             t.speech->while_running = [path] {
                 std::ofstream(path.string() + ".new", std::ios::binary) << "other audio";
                 fs::rename(path.string() + ".new", path);
             };
         },
         E::invalid_request, batches::audio_changed_message, false, true},
        {"audio unreadable", [](RunItem& t, batches::Batch&) { fs::remove(t.recordings->audio); }, E::storage_failed,
         batches::storage_message, true, false},
        {"no provider of the selection",
         [](RunItem& t, batches::Batch&) { t.speech->id = ProviderId::gemini; }, E::invalid_request,
         batches::provider_missing_message, false, false},
        {"every permit taken", [](RunItem& t, batches::Batch&) { t.work->free = false; }, E::rate_limited,
         batches::recognition_busy_message, true, false},
        {"recognition past the work time",
         [](RunItem& t, batches::Batch&) {
             t.speech->hang = true;
             t.services.work_timeout = std::chrono::milliseconds(50);
         },
         E::provider_timeout, batches::recognition_timeout_message, true, true},
    };
    for (const auto& c : cases) {
        SetUp();
        speech->calls = 0;
        recordings->opened = 0;
        auto batch = transcribe_batch();
        c.arrange(*this, batch);
        expect_error(run_item(batch), c.code, c.message, c.retryable, c.name);
        EXPECT_EQ(speech->calls.load() > 0, c.recognised) << c.name;
        EXPECT_EQ(work->held(), 0) << c.name;
        if (c.message == batches::identity_changed_message) {
            EXPECT_EQ(recordings->opened.load(), 0) << c.name;
        }
        speech->hang = false;
        speech->while_running = nullptr;
        speech->id = ProviderId::openai;
        work->free = true;
        services.work_timeout = std::chrono::seconds(900);
        identity = identity_of(5);
        identities.clear();
    }
}

TEST_F(RunItem, cloud_work_reuses_an_earlier_version_and_local_work_never_does) {
    auto cloud = transcribe_batch();
    auto earlier = version_of(recording_a, cloud.items[0].fingerprint, "earlier text");
    earlier.transcript = saved_transcript("earlier raw");
    const auto index = batches::VersionIndex::build({stored_with(earlier)});
    work->free = false;  // reuse takes no permit
    auto reused = run_item(cloud, index);
    ASSERT_TRUE(reused) << reused.error().message;
    EXPECT_EQ(reused->reused_from, earlier.id);
    EXPECT_EQ(reused->text, "earlier text");
    EXPECT_EQ(reused->raw_text, "earlier raw");
    EXPECT_EQ(reused->transcript, earlier.transcript);
    EXPECT_EQ(speech->calls.load(), 0);

    work->free = true;
    speech->id = ProviderId::local;
    auto local = transcribe_batch(ProviderId::local);
    const auto local_index = batches::VersionIndex::build({stored_with(version_of(recording_a, local.items[0].fingerprint, "x"))});
    auto fresh = run_item(local, local_index);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_FALSE(fresh->reused_from);
    EXPECT_EQ(speech->calls.load(), 1);
}

TEST_F(RunItem, an_item_abandoned_during_recognition_gives_its_permit_back) {
    speech->hang = true;
    auto batch = transcribe_batch();
    const batches::VersionIndex index;
    auto abandoned = rt::block_on(runtime, rt::with_timeout(std::chrono::milliseconds(100),
                                                            batches::run_item(services, index, batch, 0)));
    EXPECT_FALSE(abandoned);
    EXPECT_EQ(speech->calls.load(), 1);
    for (int i = 0; i < 100 && work->held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(work->held(), 0);
}

TEST_F(RunItem, a_cleanup_runs_the_mode_over_the_saved_raw_transcript) {
    save_job(job_a, recording_a, saved_transcript());
    auto batch = cleanup_batch({recording_a, job_a, std::nullopt}, saved_transcript());
    auto version = run_item(batch);
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->raw_text, "the saved words");
    EXPECT_EQ(version->text, "Cleaned: the saved words");
    EXPECT_EQ(version->transcript, saved_transcript());
    EXPECT_FALSE(version->reused_from);
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(std::get<0>(cleaned[0]), *batch.request.profile);
    EXPECT_EQ(std::get<2>(cleaned[0]), batch.request.options.vocabulary);
    EXPECT_EQ(recordings->opened.load(), 0);
}

TEST_F(RunItem, a_cleanup_takes_an_earlier_versions_transcript_as_its_source) {
    auto earlier = version_of(recording_a, "other work", "earlier text");
    earlier.transcript = saved_transcript("raw of the version");
    const auto index = batches::VersionIndex::build({stored_with(earlier)});
    auto batch = cleanup_batch({recording_a, std::nullopt, earlier.id}, *earlier.transcript);
    auto version = run_item(batch, index);
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->text, "Cleaned: raw of the version");
    EXPECT_EQ(job_store->loads.load(), 0);
}

TEST_F(RunItem, a_cloud_cleanup_reuses_the_text_with_the_current_source) {
    save_job(job_a, recording_a, saved_transcript());
    auto batch = cleanup_batch({recording_a, job_a, std::nullopt}, saved_transcript());
    auto earlier = version_of(recording_b, batch.items[0].fingerprint, "earlier cleaned");
    const auto index = batches::VersionIndex::build({stored_with(earlier)});
    auto version = run_item(batch, index);
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->reused_from, earlier.id);
    EXPECT_EQ(version->text, "earlier cleaned");
    EXPECT_EQ(version->raw_text, "the saved words");
    EXPECT_EQ(version->transcript, saved_transcript());
    EXPECT_TRUE(cleaned.empty());

    auto local = cleanup_batch({recording_a, job_a, std::nullopt}, saved_transcript(),
                               ModelSelection{ProviderId::local, "qwen3-4b-instruct-2507-q4"});
    const auto local_index = batches::VersionIndex::build({stored_with(version_of(recording_b, local.items[0].fingerprint, "x"))});
    auto ran = run_item(local, local_index);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(ran->reused_from);
    EXPECT_EQ(cleaned.size(), 1u);
}

TEST_F(RunItem, cleanup_source_failures) {
    using E = api::ErrorCode;
    const auto unknown_version = Uuid::random_v4();
    auto without_transcript = version_of(recording_a, "f", "t");
    auto of_failed_item = version_of(recording_a, "g", "t");
    of_failed_item.transcript = saved_transcript();
    auto of_other_recording = version_of(recording_b, "h", "t");
    of_other_recording.transcript = saved_transcript();
    const auto index = batches::VersionIndex::build(
        {stored_with(without_transcript), stored_with(of_failed_item, "failed"), stored_with(of_other_recording)});
    const auto other_job = Uuid::random_v4();
    const auto queued_job = Uuid::random_v4();
    const auto missing_job = Uuid::random_v4();
    save_job(job_a, recording_a, saved_transcript());
    save_job(other_job, recording_b, saved_transcript());
    save_job(queued_job, recording_a, std::nullopt);

    auto changed_model = saved_transcript();
    changed_model.selection = {ProviderId::gemini, "gemini-x"};
    auto changed_language = saved_transcript();
    changed_language.input_language = providers::InputLanguage::he;

    struct Case {
        std::string name;
        batches::Source source;
        providers::Transcript planned;
        E code;
        std::string_view message;
        std::function<void(RunItem&)> arrange = {};
    };
    const auto planned = saved_transcript();
    const std::vector<Case> cases = {
        {"both a job and a version", {recording_a, job_a, unknown_version}, planned, E::invalid_request,
         batches::two_sources_message},
        {"neither", {recording_a, std::nullopt, std::nullopt}, planned, E::invalid_request, batches::no_source_message},
        {"an unknown version", {recording_a, std::nullopt, unknown_version}, planned, E::invalid_request,
         batches::version_unavailable_message},
        {"a version of a failed item", {recording_a, std::nullopt, of_failed_item.id}, planned, E::invalid_request,
         batches::version_unavailable_message},
        {"a version of another recording", {recording_a, std::nullopt, of_other_recording.id}, planned,
         E::invalid_request, batches::version_unavailable_message},
        {"a version without its transcript", {recording_a, std::nullopt, without_transcript.id}, planned,
         E::invalid_request, batches::version_metadata_message},
        {"a job of another recording", {recording_a, other_job, std::nullopt}, planned, E::invalid_request,
         batches::other_recording_message},
        {"a job without a transcript", {recording_a, queued_job, std::nullopt}, planned, E::invalid_request,
         batches::unsuccessful_source_message},
        {"a job that is gone", {recording_a, missing_job, std::nullopt}, planned, E::recording_not_found,
         "Transcription job was not found."},
        {"the raw text since planning", {recording_a, job_a, std::nullopt}, saved_transcript("other words"),
         E::invalid_request, batches::raw_text_changed_message},
        {"the model since planning", {recording_a, job_a, std::nullopt}, changed_model, E::invalid_request,
         batches::metadata_changed_message},
        {"the language since planning", {recording_a, job_a, std::nullopt}, changed_language, E::invalid_request,
         batches::metadata_changed_message},
    };
    for (const auto& c : cases) {
        auto batch = cleanup_batch(c.source, c.planned);
        expect_error(run_item(batch, index), c.code, c.message, false, c.name);
    }
    EXPECT_TRUE(cleaned.empty());

    auto unprofiled = cleanup_batch({recording_a, job_a, std::nullopt}, planned);
    unprofiled.request.profile.reset();
    unprofiled.items[0].fingerprint = *batches::fingerprint(
        unprofiled.items[0].input_hash, unprofiled.request, batches::cleanup_identity(unprofiled.execution_identity, planned));
    expect_error(run_item(unprofiled, index), E::invalid_request, batches::no_profile_message, false, "no profile");
}

TEST_F(RunItem, an_opened_runtime_serves_a_cleanup_item_through_its_mode_store) {
    cleanup::modes::routes::OpeningOptions opening;
    opening.pipeline = [](cleanup::modes::store::RunInput input) -> rt::Task<api::Result<std::string>> {
        co_return "From the mode store: " + input.attempt.input_text;
    };
    ASSERT_TRUE(cleanup::modes::routes::configure(std::move(opening)));
    const fs::path data_dir = scratch / "Data";
    // A saved, finished job, found by the opening.
    jobs::Job job;
    job.id = job_a;
    job.request.recording_id = recording_a;
    job.request.idempotency_key = Uuid::random_v4();
    job.request.options.selection = {ProviderId::openai, "whisper-1"};
    job.status = jobs::Succeeded{jobs::TranscriptionResult{saved_transcript(), cleanup::ResultOff{}}};
    fs::create_directories(data_dir / "jobs");
    fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(data_dir / "jobs" / (job.id.to_string() + ".json")) << json_records::to_compact(job);

    limits::setting::MapEnvironment env{{"TAMBLE_DATA_DIR", data_dir.string()}};
    jobs::runtime::StartOptions options;
    options.env = &env;
    options.installation = desktop_settings::Installation{};
    options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
    options.run_worker = false;
    auto opened = rt::block_on(runtime, jobs::runtime::open_runtime(options));
    ASSERT_TRUE(opened) << opened.error().message;
    auto handle = *opened;
    ASSERT_TRUE(rt::block_on(runtime, handle->jobs->load_job(job_a)));

    auto batch = cleanup_batch({recording_a, job_a, std::nullopt}, saved_transcript());
    batch.execution_identity = rt::block_on(runtime, cleanup::modes::historical::execution_identity());
    batch.items[0].fingerprint = *batches::fingerprint(batch.items[0].input_hash, batch.request,
                                                       batches::cleanup_identity(batch.execution_identity, saved_transcript()));
    const auto wired = batches::services_of(handle);
    const batches::VersionIndex index;
    auto version = rt::block_on(runtime, batches::run_item(wired, index, batch, 0));
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->text, "From the mode store: the saved words");
    EXPECT_EQ(version->raw_text, "the saved words");
}

TEST(Fingerprint, covers_the_identity_the_input_and_the_plan) {
    batches::PlanRequest request;
    request.operation = batches::Operation::cleanup;
    const json identity = identity_of(5);
    const auto base = *batches::fingerprint("abc", request, identity);
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(*batches::fingerprint("abc", request, identity), base);
    auto other_plan = request;
    other_plan.options.vocabulary.hints = {"x"};
    auto transcribe = request;
    transcribe.operation = batches::Operation::transcribe;
    EXPECT_NE(*batches::fingerprint("abd", request, identity), base);
    EXPECT_NE(*batches::fingerprint("abc", other_plan, identity), base);
    EXPECT_NE(*batches::fingerprint("abc", transcribe, identity), base);
    EXPECT_NE(*batches::fingerprint("abc", request, identity_of(6)), base);
    // The document's bytes are fixed: keys in byte order, the stage text last.
    const std::string document = R"({"identity":{"custom_models":[],"prompt_version":5},"input":"abc","operation":"cleanup",)"
                                 R"("options":)" + json_records::value_to_compact(json_records::to_value(request.options)) +
                                 R"(,"profile":null,"stage":"kt113-stages-1"})";
    EXPECT_EQ(base, base::sha256_bytes(document));
}

}  // namespace
