// The local engine's records: installed weights and their pruning, as every reader of models.json
// sees them, the built-in model lookup, and the preview request.
#include "local_stt/records.h"

#include "desktop_settings/engine.h"
#include "json_records/records.h"
#include "local_stt/managed.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using desktop_settings::catalog::ManagedModelEntry;
using local_stt::InstalledWeights;
using platform::testing::put_file;

const std::string digest(64, 'a');

ManagedModelEntry entry(std::string id, std::string file, std::uint64_t bytes) {
    return ManagedModelEntry{id, id, file, "https://example.invalid/" + file, "", digest, "", "", "en", bytes};
}

// Seven entries in models.json, one for each way a record can stop matching, and one that does.
struct PruningFixture {
    platform::testing::ScratchDir dir{"local-stt-records"};
    fs::path models = dir / "Models";
    fs::path state = dir / "State";
    std::vector<ManagedModelEntry> catalogue = {
        entry("kept", "kept.bin", 4),     entry("missing", "missing.bin", 4), entry("short", "short.bin", 4),
        entry("cased", "Cased.bin", 4),   entry("folder", "folder.bin", 4),   entry("link", "link.bin", 4),
        entry("digest", "digest.bin", 4),
    };
    std::map<std::string, InstalledWeights> recorded;

    PruningFixture() {
        fs::create_directories(models);
        fs::create_directories(state);
        put_file(models / "kept.bin", "1234");
        put_file(models / "short.bin", "123");  // one byte short of both sizes
        put_file(models / "Cased.bin", "1234");
        put_file(models / "cased.bin", "1234");
        fs::create_directories(models / "folder.bin");
        put_file(models / "target.bin", "1234");
        fs::create_symlink(models / "target.bin", models / "link.bin");
        put_file(models / "digest.bin", "1234");
        put_file(models / "gone.bin", "1234");
        auto weights = [](std::string file, std::string sha = digest) {
            return InstalledWeights{std::move(file), 4, std::move(sha), 5, "download"};
        };
        recorded = {{"kept", weights("kept.bin")},
                    {"missing", weights("missing.bin")},
                    {"short", weights("short.bin")},
                    {"cased", weights("cased.bin")},  // the catalogue says Cased.bin
                    {"folder", weights("folder.bin")},
                    {"link", weights("link.bin")},
                    {"digest", weights("digest.bin", std::string(64, 'A'))},
                    {"gone", weights("gone.bin")}};  // no longer in the catalogue
        put_file(state / "models.json", json_records::to_compact(local_stt::Registry{1, recorded}));
    }
};

std::set<std::string> ids(const std::map<std::string, InstalledWeights>& models) {
    std::set<std::string> out;
    for (const auto& [id, weights] : models) out.insert(id);
    return out;
}

TEST(InstalledWeightsPruning, every_reader_of_the_registry_keeps_the_same_entries) {
    PruningFixture fixture;
    const std::set<std::string> kept = {"kept"};

    auto models = fixture.recorded;
    local_stt::prune_installed_weights(models, fixture.catalogue, fixture.models);
    EXPECT_EQ(ids(models), kept);
    EXPECT_EQ(models.at("kept"), fixture.recorded.at("kept"));

    const auto registry = local_stt::load_registry(fixture.state, fixture.models, fixture.catalogue);
    EXPECT_EQ(registry.version, 1u);
    EXPECT_EQ(ids(registry.models), kept);

    local_stt::managed::ManagerConfig config;
    config.models_dir = fixture.models;
    config.state_dir = fixture.state;
    auto manager = local_stt::managed::Manager::load(config, fixture.catalogue);
    ASSERT_TRUE(manager) << manager.error().message;
    EXPECT_EQ(ids((*manager)->registry().models), kept);

    desktop_settings::EngineConfig engine_config{fixture.models, fixture.state, std::nullopt, std::nullopt, 180};
    auto placeholder = desktop_settings::load_placeholder_engine(engine_config, fixture.catalogue);
    ASSERT_TRUE(placeholder);
    for (const auto& model : fixture.catalogue) {
        const bool installed = std::holds_alternative<desktop_settings::weights::Installed>((*placeholder)->install_state(model.id));
        EXPECT_EQ(installed, kept.count(model.id) == 1) << model.id;
        const bool managed_installed =
            std::holds_alternative<desktop_settings::weights::Installed>((*manager)->install_state(model.id));
        EXPECT_EQ(managed_installed, installed) << model.id;
    }
}

TEST(InstalledWeightsPruning, an_unreadable_registry_is_empty) {
    PruningFixture fixture;
    for (const std::string_view text : {std::string_view(""), std::string_view("{"),
                                        std::string_view(R"({"version":1,"models":{"kept":{"file_name":"kept.bin"}}})")}) {
        put_file(fixture.state / "models.json", text);
        EXPECT_TRUE(local_stt::load_registry(fixture.state, fixture.models, fixture.catalogue).models.empty()) << text;
    }
    fs::remove(fixture.state / "models.json");
    EXPECT_TRUE(local_stt::load_registry(fixture.state, fixture.models, fixture.catalogue).models.empty());
}

TEST(InstalledWeightsRecord, reads_leniently_and_refuses_bad_sizes) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: reads
    };
    const std::string_view good = R"({"file_name":"m.bin","bytes":4,"sha256":"x","verified_at_ms":5,"origin":"import","more":[1]})";
    const Case cases[] = {
        {good, ""},
        {R"(["m.bin",18446744073709551615,"x",5,"download"])", ""},
        {R"(["m.bin",4,"x",5])", "invalid length 4, expected struct InstalledWeights with 5 elements"},
        {R"({"file_name":"m.bin","bytes":4,"sha256":"x","verified_at_ms":5})", "missing field `origin`"},
        {R"({"file_name":"m.bin","bytes":-1,"sha256":"x","verified_at_ms":5,"origin":"o"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"file_name":"m.bin","bytes":10.5,"sha256":"x","verified_at_ms":5,"origin":"o"})",
         "invalid type: floating point `10.5`, expected u64"},
    };
    for (const auto& c : cases) {
        auto read = json_records::read_bytes<InstalledWeights>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << json_records::full_message(read.error());
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().message, c.error) << c.text;
        }
    }
    const InstalledWeights weights{"m.bin", 4, "x", 5, "import"};
    EXPECT_EQ(json_records::to_compact(weights),
              R"({"file_name":"m.bin","bytes":4,"sha256":"x","verified_at_ms":5,"origin":"import"})");
}

TEST(BuiltinModel, finds_only_the_exact_ids_of_the_table) {
    for (const auto id : local_stt::builtin_model_ids) {
        const auto* model = local_stt::builtin_model(id);
        ASSERT_NE(model, nullptr) << id;
        EXPECT_EQ(model->id, id);
        EXPECT_EQ(model, desktop_settings::catalog::find_model(id)) << id << ": the manifest's own record";
    }
    EXPECT_EQ(std::size(local_stt::builtin_model_ids), 4u);
    EXPECT_EQ(local_stt::builtin_model_ids[0], desktop_settings::catalog::default_local_model);
    for (const auto id : {"Whisper-tiny", "whisper-tiny ", " whisper-tiny", "whisper-large-v3", "whisper-tiny-en",
                          "Pocketsphinx-en-us", ""})
        EXPECT_EQ(local_stt::builtin_model(id), nullptr) << '"' << id << '"';
    // A manifest model outside the table is no built-in model.
    ASSERT_NE(desktop_settings::catalog::find_model("whisper-base"), nullptr);
    EXPECT_EQ(local_stt::builtin_model("whisper-base"), nullptr);
}

TEST(PreviewRequest, is_strict_and_named_request) {
    const std::string options =
        R"({"selection":{"provider":"local","model":"pocketsphinx-en-us"},"input_language":"en",)"
        R"("output_language":{"mode":"preserve"},"vocabulary":{"hints":[],"corrections":[],"snippets":[]},)"
        R"("cleanup":{"mode":"off"}})";
    const std::string id = R"("1b4e28ba-2fa1-41d2-883f-0016d3cca427")";
    auto read = json_records::read_bytes<local_stt::preview::Request>(R"({"recording_id":)" + id + R"(,"options":)" + options + "}");
    ASSERT_TRUE(read) << json_records::full_message(read.error());
    EXPECT_EQ(read->recording_id.to_string(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    EXPECT_EQ(read->options.selection.model, "pocketsphinx-en-us");

    struct Case {
        std::string text;
        std::string_view error;  // empty: any refusal (the UUID facility words its own)
    };
    const Case cases[] = {
        {R"({"recording_id":)" + id + R"(,"x":1,"options":)" + options + "}",
         "unknown field `x`, expected `recording_id` or `options`"},
        {R"({"recording_id":)" + id + "}", "missing field `options`"},
        {"[" + id + "]", "invalid length 1, expected struct Request with 2 elements"},
        {R"({"recording_id":"abc","options":)" + options + "}", ""},
    };
    for (const auto& c : cases) {
        auto refused = json_records::read_bytes<local_stt::preview::Request>(c.text);
        ASSERT_FALSE(refused) << c.text;
        if (!c.error.empty()) {
            EXPECT_EQ(refused.error().message, c.error) << c.text;
        }
    }
}

}  // namespace
