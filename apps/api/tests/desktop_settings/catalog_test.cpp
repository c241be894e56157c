#include "desktop_settings/catalog.h"

#include "json_records/records.h"
#include "json_records/value_tree.h"
#include "language/catalog.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

namespace {

using desktop_settings::catalog::CatalogModel;
using desktop_settings::catalog::EvidenceSet;
using desktop_settings::catalog::ModelEvidence;

// The built-in texts never fail in the field because they are read here first.
TEST(BuiltInCatalogues, every_text_reads_strictly) {
    auto manifest = json_records::read_text<std::vector<CatalogModel>>(desktop_settings::catalog::artifact_manifest_text());
    EXPECT_TRUE(manifest) << json_records::full_message(manifest.error());
    auto evidence = json_records::read_text<EvidenceSet>(desktop_settings::catalog::smoke_evidence_text());
    EXPECT_TRUE(evidence) << json_records::full_message(evidence.error());
    auto languages = json_records::read_text<language::Catalog>(language::built_in_catalog_text());
    EXPECT_TRUE(languages) << json_records::full_message(languages.error());
}

TEST(ArtifactManifest, leads_with_the_platform_model_and_keeps_every_other_entry) {
    const auto& manifest = desktop_settings::catalog::artifact_manifest();
    ASSERT_EQ(manifest.size(), 38u);
    EXPECT_EQ(manifest.front().id, "pocketsphinx-en-us");
    EXPECT_EQ(manifest[1].id, "whisper-base-q5-1");
    EXPECT_EQ(manifest.back().id, "parakeet-tdt-0-6b-v3");

    std::set<std::string> ids, files;
    for (const auto& model : manifest) {
        EXPECT_TRUE(ids.insert(model.id).second) << model.id;
        EXPECT_TRUE(files.insert(model.file_name).second) << model.file_name;
        EXPECT_TRUE(std::regex_match(model.sha256, std::regex("[0-9a-f]{64}"))) << model.id;
        EXPECT_EQ(model.attribution.has_value(),
                  model.id == "parakeet-tdt-0-6b-v3" || model.id == "pocketsphinx-en-us")
            << model.id;
    }

    const auto& managed = desktop_settings::catalog::managed_models();
    ASSERT_EQ(managed.size(), manifest.size());
    for (std::size_t i = 0; i < managed.size(); ++i) {
        EXPECT_EQ(managed[i].id, manifest[i].id);
        EXPECT_EQ(managed[i].bytes, manifest[i].bytes);
        EXPECT_EQ(managed[i].sha256, manifest[i].sha256);
    }
}

// The entry must name exactly the archive scripts/speech-model packs, or the engine would never
// accept the installed file.
TEST(ArtifactManifest, names_the_packed_speech_model_archive) {
    const std::string script = platform::testing::file_content(SORVANE_SOURCE_DIR "/scripts/speech-model");
    std::smatch size, digest;
    ASSERT_TRUE(std::regex_search(script, size, std::regex("expected_size=([0-9]+)")));
    ASSERT_TRUE(std::regex_search(script, digest, std::regex("expected_sha256=([0-9a-f]{64})")));

    const auto* model = desktop_settings::catalog::find_model("pocketsphinx-en-us");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->file_name, "pocketsphinx-en-us.tar");
    EXPECT_EQ(std::to_string(model->bytes), size[1].str());
    EXPECT_EQ(model->sha256, digest[1].str());
    EXPECT_EQ(model->runtime, desktop_settings::catalog::shipped_runtime);
    EXPECT_EQ(model->input_languages, std::vector{providers::InputLanguage::en});
}

TEST(ArtifactManifest, only_the_shipped_runtime_runs_on_this_computer) {
    struct Case {
        std::string_view id;
        std::optional<std::string_view> issue;
    };
    const Case cases[] = {
        {"pocketsphinx-en-us", std::nullopt},
        {"whisper-large-v3-turbo",
         "Whisper is not included in the Linux app. Choose the Pocketsphinx English model on this computer."},
        {"ivrit-turbo", "Whisper is not included in the Linux app. Choose the Pocketsphinx English model on this computer."},
        {"parakeet-tdt-0-6b-v3",
         "Parakeet is not included in the Linux app. Choose the Pocketsphinx English model on this computer."},
    };
    for (const auto& c : cases) {
        const auto* model = desktop_settings::catalog::find_model(c.id);
        ASSERT_NE(model, nullptr) << c.id;
        const auto issue = desktop_settings::catalog::compatibility_issue(*model);
        EXPECT_EQ(issue ? std::optional<std::string_view>(*issue) : std::nullopt, c.issue) << c.id;
    }
    for (const auto& model : desktop_settings::catalog::artifact_manifest())
        EXPECT_EQ(desktop_settings::catalog::compatibility_issue(model).has_value(),
                  model.runtime != desktop_settings::catalog::shipped_runtime)
            << model.id;
}

TEST(ArtifactManifest, finds_records_by_exact_id_only) {
    EXPECT_EQ(desktop_settings::catalog::find_model("tiny.en"), nullptr);
    EXPECT_EQ(desktop_settings::catalog::find_model("Whisper-tiny"), nullptr);
    ASSERT_NE(desktop_settings::catalog::find_model("whisper-tiny-en"), nullptr);
    EXPECT_EQ(desktop_settings::catalog::find_model("whisper-tiny-en")->family, "tiny.en");
}

TEST(ArtifactManifest, writes_attribution_only_when_present) {
    const auto* parakeet = desktop_settings::catalog::find_model("parakeet-tdt-0-6b-v3");
    const auto* tiny = desktop_settings::catalog::find_model("whisper-tiny");
    ASSERT_TRUE(parakeet && tiny);
    EXPECT_NE(json_records::to_compact(*parakeet).find(R"("license":"CC-BY-4.0","attribution":")"), std::string::npos);
    EXPECT_NE(json_records::to_compact(*tiny).find(R"("license":"mit","notes":)"), std::string::npos);
    // And it reads back either way.
    auto back = json_records::read_text<CatalogModel>(json_records::to_compact(*tiny));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *tiny);
}

// The 18 values of a record in declared order, as its positional form holds them.
nlohmann::json positional(const CatalogModel& model) {
    nlohmann::json languages = nlohmann::json::array();
    for (const auto language : model.input_languages) languages.push_back(json_records::to_value(language));
    return nlohmann::json::array({model.id, model.family, model.display_name, model.precision, model.file_name,
                                  model.source_name, model.revision, model.source_url, model.bytes, model.sha256,
                                  model.license, model.attribution ? nlohmann::json(*model.attribution) : nlohmann::json(),
                                  model.notes, languages, model.startup_language, model.runtime, model.backends,
                                  model.qualification});
}

TEST(CatalogModelReader, takes_both_forms_with_attribution_as_the_only_default) {
    const auto* tiny = desktop_settings::catalog::find_model("whisper-tiny");
    ASSERT_NE(tiny, nullptr);
    const nlohmann::json all = positional(*tiny);
    auto first = [&](std::size_t count) {
        return nlohmann::json(nlohmann::json::array_t(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)));
    };
    auto object = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json value = json_records::to_value(*tiny);
        change(value);
        return value;
    };
    const std::string_view too_short = "invalid length 12, expected struct CatalogModel with 18 elements";
    struct Case {
        std::string_view name;
        nlohmann::json value;
        std::string_view error;  // empty: reads as the built-in record, with `bytes` as given below
        std::uint64_t bytes = 77691713;
    };
    nlohmann::json nineteen = all;
    nineteen.push_back("extra");
    nlohmann::json twelve_with_null = first(11);
    twelve_with_null.push_back(nullptr);
    const Case cases[] = {
        {"all 18 values", all, ""},
        {"11 values", first(11), too_short},
        {"12 values ending in null", twelve_with_null, too_short},
        {"10 values", first(10), "invalid length 10, expected struct CatalogModel with 18 elements"},
        {"a 19th value", nineteen, "trailing characters"},
        {"an undeclared key", object([](auto& v) { v["mirror"] = {{"nested", {1, 2}}}; }), ""},
        {"attribution null", object([](auto& v) { v["attribution"] = nullptr; }), ""},
        {"no license", object([](auto& v) { v.erase("license"); }), "missing field `license`"},
        {"no notes", object([](auto& v) { v.erase("notes"); }), "missing field `notes`"},
        {"bytes -1", object([](auto& v) { v["bytes"] = -1; }), "invalid value: integer `-1`, expected u64"},
        {"bytes 10.5", object([](auto& v) { v["bytes"] = 10.5; }), "invalid type: floating point `10.5`, expected u64"},
        {"bytes 0", object([](auto& v) { v["bytes"] = 0; }), "", 0},
        {"input language fr", object([](auto& v) { v["input_languages"] = {"fr"}; }),
         "unknown variant `fr`, expected one of `en`, `he`, `mixed`"},
    };
    for (const auto& c : cases) {
        auto read = json_records::read_text<CatalogModel>(json_records::value_to_compact(c.value));
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << json_records::full_message(read.error());
            CatalogModel expected = *tiny;
            expected.bytes = c.bytes;
            EXPECT_EQ(*read, expected) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message, c.error) << c.name;
        }
    }
}

TEST(CatalogModelReader, every_built_in_record_round_trips) {
    for (const auto& model : desktop_settings::catalog::artifact_manifest()) {
        auto back = json_records::read_text<CatalogModel>(json_records::to_compact(model));
        ASSERT_TRUE(back) << model.id << ": " << json_records::full_message(back.error());
        EXPECT_EQ(*back, model) << model.id;
        auto from_array = json_records::read_text<CatalogModel>(json_records::value_to_compact(positional(model)));
        ASSERT_TRUE(from_array) << model.id << ": " << json_records::full_message(from_array.error());
        EXPECT_EQ(*from_array, model) << model.id;
    }
}

TEST(SmokeEvidence, covers_every_measured_model_with_its_samples) {
    const auto& evidence = desktop_settings::catalog::smoke_evidence();
    EXPECT_EQ(evidence.size(), 37u);
    EXPECT_EQ(evidence.count("pocketsphinx-en-us"), 0u);  // not measured on the reference computer

    for (const auto& model : desktop_settings::catalog::artifact_manifest()) {
        auto found = evidence.find(model.id);
        if (found == evidence.end()) continue;
        EXPECT_EQ(found->second.model_sha256, model.sha256) << model.id;
        const std::size_t languages = model.input_languages.size() == 3 ? 2 : 1;
        EXPECT_EQ(found->second.tests.size(), 2 * languages) << model.id;
    }
    const auto& ivrit = evidence.at("ivrit-turbo").tests;
    ASSERT_EQ(ivrit.size(), 2u);
    EXPECT_EQ(ivrit[0].sample, "kan-000");
    EXPECT_EQ(ivrit[1].sample, "kan-000");
    const auto& turbo = evidence.at("whisper-large-v3-turbo").tests;
    ASSERT_EQ(turbo.size(), 4u);
    EXPECT_EQ(turbo[0].elapsed_ms, 20484u);
    EXPECT_EQ(turbo[3].elapsed_ms, 5956u);
}

TEST(SmokeEvidence, belongs_only_to_the_weights_it_was_measured_on) {
    EvidenceSet evidence;
    evidence["whisper-tiny"] = ModelEvidence{std::string(64, 'a'), "host", "2026-09-08", "scope", {}};
    std::string other(64, 'a');
    other[63] = 'b';
    EXPECT_TRUE(desktop_settings::catalog::evidence_for(evidence, "whisper-tiny", std::string(64, 'a')));
    EXPECT_FALSE(desktop_settings::catalog::evidence_for(evidence, "whisper-tiny", other));
    EXPECT_FALSE(desktop_settings::catalog::evidence_for(evidence, "whisper-tiny-en", std::string(64, 'a')));
}

}  // namespace
