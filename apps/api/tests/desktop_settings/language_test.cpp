#include "language/catalog.h"

#include "desktop_settings/catalog.h"
#include "json_records/envelope.h"
#include "settings_support.h"

#include <gtest/gtest.h>

namespace {

using providers::InputLanguage;
using providers::ProviderId;

jobs::TranscriptionOptions options(ProviderId provider, std::string model, InputLanguage input,
                                   providers::OutputLanguage output = providers::PreserveLanguage{}) {
    jobs::TranscriptionOptions out;
    out.selection = providers::ModelSelection{provider, std::move(model)};
    out.input_language = input;
    out.output_language = output;
    return out;
}

TEST(CheckCapabilities, follows_the_catalogue_record_of_the_selection) {
    struct Case {
        std::string_view what;
        jobs::TranscriptionOptions options;
        std::optional<std::string_view> error;
    };
    const auto translate_en = providers::TranslateLanguage{providers::TextLanguage::en};
    const Case cases[] = {
        {"openrouter has no records", options(ProviderId::openrouter, "whisper-1", InputLanguage::en),
         language::no_capabilities_message},
        {"the local turbo model takes mixed speech",
         options(ProviderId::local, "whisper-large-v3-turbo", InputLanguage::mixed), std::nullopt},
        {"the Hebrew fine-tune refuses English", options(ProviderId::local, "ivrit-turbo", InputLanguage::en),
         language::unsupported_input_message},
        {"grok takes no Hebrew", options(ProviderId::grok, "grok-voice-transcribe-2.0", InputLanguage::he),
         language::unsupported_input_message},
        {"no model translates", options(ProviderId::openai, "gpt-4o-transcribe", InputLanguage::en, translate_en),
         language::unsupported_translation_message},
        {"no local model translates either",
         options(ProviderId::local, "pocketsphinx-en-us", InputLanguage::en, translate_en),
         language::unsupported_translation_message},
        {"model names are compared byte for byte", options(ProviderId::openai, "GPT-4o-transcribe", InputLanguage::en),
         language::no_capabilities_message},
        {"a model under another provider is not found", options(ProviderId::gemini, "whisper-1", InputLanguage::en),
         language::no_capabilities_message},
        {"the platform model hears English", options(ProviderId::local, "pocketsphinx-en-us", InputLanguage::en),
         std::nullopt},
        {"the platform model hears no Hebrew", options(ProviderId::local, "pocketsphinx-en-us", InputLanguage::he),
         language::unsupported_input_message},
        {"built-in local records never reach a reader", options(ProviderId::local, "whisper-tiny", InputLanguage::he),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = language::check_capabilities(c.options);
        if (!c.error) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().message;
            continue;
        }
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), api::ApiError::make(api::ErrorCode::unsupported_capability, std::string(*c.error), false))
            << c.what;
    }
}

TEST(LanguageCatalog, lists_presets_then_cloud_records_then_the_manifest) {
    const auto& catalog = language::validated_catalog();
    ASSERT_EQ(catalog.presets.size(), 3u);
    EXPECT_EQ(catalog.presets[0].label, "English");
    EXPECT_EQ(catalog.presets[2].language_hints,
              (std::vector{providers::TextLanguage::he, providers::TextLanguage::en}));

    const auto& manifest = desktop_settings::catalog::artifact_manifest();
    ASSERT_EQ(catalog.models.size(), 6 + manifest.size());
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NE(catalog.models[i].selection.provider, ProviderId::local) << i;
        EXPECT_EQ(catalog.models[i].execution_location, providers::ExecutionLocation::cloud) << i;
    }
    EXPECT_EQ(catalog.models[5].language_control,
              "English formatting hint with format=true. xAI's published language list has no Hebrew, so Velloran "
              "Sorvane registers English only.");
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        const auto& record = catalog.models[6 + i];
        EXPECT_EQ(record.selection, (providers::ModelSelection{ProviderId::local, manifest[i].id}));
        EXPECT_EQ(record.input_languages, manifest[i].input_languages);
        EXPECT_TRUE(record.translation_targets.empty());
        EXPECT_EQ(record.execution_location, providers::ExecutionLocation::self_hosted_server);
        EXPECT_EQ(record.language_control, manifest[i].notes);
    }
    EXPECT_EQ(language::local_model_input_languages("ivrit-turbo"), std::vector{InputLanguage::he});
    EXPECT_TRUE(language::local_model_input_languages("gpt-4o-transcribe").empty());
}

class PresetsRoute : public settings_test::SettingsTest {};

TEST_F(PresetsRoute, answers_the_completed_catalogue_in_an_envelope) {
    const auto api = client();
    const auto answer = api.get("/api/v1/language-presets");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    auto envelope = json_records::read_bytes<json_records::Envelope<language::Catalog>>(answer.body);
    ASSERT_TRUE(envelope) << json_records::full_message(envelope.error());
    EXPECT_EQ(envelope->data, language::validated_catalog());
    EXPECT_EQ(answer.body.rfind(R"({"api_version":"1","data":{"presets":[{"id":"en","label":"English",)", 0), 0u);
}

}  // namespace
