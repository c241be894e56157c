#include "shell/tray/choices.h"

#include <gtest/gtest.h>

namespace shell::tray {
namespace {

using desktop_settings::CredentialSource;
using providers::InputLanguage;
using providers::ProviderId;

desktop_settings::LocalModelStatus choices_test_local_model(std::string id, std::string name, desktop_settings::WeightsState weights,
                                               bool selected) {
    desktop_settings::LocalModelStatus model;
    model.id = std::move(id);
    model.display_name = std::move(name);
    model.weights = std::move(weights);
    model.selected = selected;
    return model;
}

desktop_settings::CloudProviderStatus choices_test_cloud(ProviderId provider, std::vector<std::string> models, CredentialSource key,
                                            bool selected = false) {
    desktop_settings::CloudProviderStatus entry;
    entry.provider = provider;
    entry.models = std::move(models);
    entry.credential = key;
    entry.selected = selected;
    return entry;
}

desktop_settings::SetupStatus choices_test_status_with(ProviderId provider, std::string model, InputLanguage input) {
    desktop_settings::SetupStatus status;
    status.settings.transcription.selection = {provider, std::move(model)};
    status.settings.transcription.input_language = input;
    return status;
}

const TrayChoice* choices_test_find_choice(const std::vector<TrayChoice>& choices, std::string_view id) {
    for (const auto& choice : choices)
        if (choice.id == id) return &choice;
    return nullptr;
}

TEST(TrayChoices, CloudModelsFollowKeysAndLanguages) {
    auto status = choices_test_status_with(ProviderId::openai, "gpt-4o-transcribe", InputLanguage::he);
    status.cloud = {choices_test_cloud(ProviderId::openai, {"gpt-4o-transcribe"}, CredentialSource::environment, true),
                    choices_test_cloud(ProviderId::grok, {"grok-voice-transcribe-2.0"}, CredentialSource::protected_store),
                    choices_test_cloud(ProviderId::gemini, {"gemini-3.8-flash"}, CredentialSource::unreadable),
                    choices_test_cloud(ProviderId::openrouter, {}, CredentialSource::absent)};
    const auto choices = build_choices(status, language::validated_catalog());

    struct Case {
        std::string id, label, short_label, detail;
        bool enabled, selected;
    };
    const Case cases[] = {
        {"openai:gpt-4o-transcribe", "OpenAI \xC2\xB7 gpt-4o-transcribe", "gpt-4o-transcribe", "", true, true},
        {"grok:grok-voice-transcribe-2.0", "Grok \xC2\xB7 grok-voice-transcribe-2.0", "grok-voice-transcribe-2.0",
         "English only", false, false},
        {"gemini:gemini-3.8-flash", "Gemini \xC2\xB7 gemini-3.8-flash", "gemini-3.8-flash", "Needs a key", false, false},
    };
    for (const auto& c : cases) {
        const auto* choice = choices_test_find_choice(choices.engines, c.id);
        ASSERT_TRUE(choice) << c.id;
        EXPECT_EQ(choice->label, c.label) << c.id;
        EXPECT_EQ(choice->short_label, c.short_label) << c.id;
        EXPECT_EQ(choice->detail, c.detail) << c.id;
        EXPECT_EQ(choice->enabled, c.enabled) << c.id;
        EXPECT_EQ(choice->selected, c.selected) << c.id;
    }
    EXPECT_EQ(choices.engines.size(), 3u);  // OpenRouter has no models
    const std::vector<TrayKeyChoice> keys = {{"openai", "OpenAI", true},
                                             {"grok", "Grok", true},
                                             {"gemini", "Gemini", false},
                                             {"openrouter", "OpenRouter", false}};
    EXPECT_EQ(choices.api_keys, keys);
}

TEST(TrayChoices, LocalModelsShowTheirWeightsAndLanguages) {
    auto status = choices_test_status_with(ProviderId::local, "ivrit-turbo", InputLanguage::he);
    status.models = {
        choices_test_local_model("ivrit-turbo", "ivrit.ai turbo", desktop_settings::weights::Downloading{}, true),
        choices_test_local_model("pocketsphinx-en-us", "Pocketsphinx", desktop_settings::weights::Installed{}, false),
        choices_test_local_model("whisper-tiny", "Tiny", desktop_settings::weights::NotInstalled{}, false),
        choices_test_local_model("ivrit-large-v3", "Large", desktop_settings::weights::Failed{}, false),
        choices_test_local_model("whisper-base", "Base", desktop_settings::weights::Verifying{}, false),
    };
    const auto choices = build_choices(status, language::validated_catalog());
    const std::tuple<std::string, std::string, bool, bool> cases[] = {
        {"local:ivrit-turbo", "Downloading", false, true},
        {"local:pocketsphinx-en-us", "English only", false, false},
        {"local:whisper-tiny", "Not downloaded", false, false},
        {"local:ivrit-large-v3", "Download failed", false, false},
        {"local:whisper-base", "Verifying", false, false},
    };
    for (const auto& [id, detail, enabled, selected] : cases) {
        const auto* choice = choices_test_find_choice(choices.engines, id);
        ASSERT_TRUE(choice) << id;
        EXPECT_EQ(choice->detail, detail) << id;
        EXPECT_EQ(choice->enabled, enabled) << id;
        EXPECT_EQ(choice->selected, selected) << id;
    }
    // The note names the selected model and Hebrew alone; presets it cannot transcribe are shown
    // but cannot be chosen.
    EXPECT_EQ(choices.language_note, "ivrit-turbo transcribes Hebrew.");
    ASSERT_EQ(choices.languages.size(), 3u);
    EXPECT_EQ(choices.languages[0].id, "en");
    EXPECT_FALSE(choices.languages[0].enabled);
    EXPECT_TRUE(choices.languages[1].enabled);
    EXPECT_TRUE(choices.languages[1].selected);
    EXPECT_FALSE(choices.languages[2].enabled);
}

TEST(TrayChoices, InstalledLocalModelThatSuitsHasNoDetail) {
    auto status = choices_test_status_with(ProviderId::local, "pocketsphinx-en-us", InputLanguage::en);
    status.models = {choices_test_local_model("pocketsphinx-en-us", "Pocketsphinx", desktop_settings::weights::Installed{}, true)};
    const auto choices = build_choices(status, language::validated_catalog());
    ASSERT_EQ(choices.engines.size(), 1u);
    EXPECT_EQ(choices.engines[0].detail, "");
    EXPECT_TRUE(choices.engines[0].enabled);
    EXPECT_EQ(choices.language_note, "pocketsphinx-en-us transcribes English.");
    EXPECT_TRUE(choices.languages[0].selected);
}

TEST(TrayChoices, LabelsAndRegisteredLanguages) {
    const std::pair<std::vector<InputLanguage>, std::string> cases[] = {
        {{}, ""},
        {{InputLanguage::en}, "English"},
        {{InputLanguage::en, InputLanguage::he}, "English and Hebrew"},
        {{InputLanguage::en, InputLanguage::he, InputLanguage::mixed}, "English, Hebrew and mixed speech"},
    };
    for (const auto& [languages, text] : cases) EXPECT_EQ(language_labels(languages), text);
    EXPECT_EQ(cloud_provider_label("openrouter"), "OpenRouter");
    EXPECT_EQ(cloud_provider_label("local"), "Cloud");
    const auto& models = language::validated_catalog().models;
    EXPECT_TRUE(registered_languages(models, {ProviderId::openai, "no-such-model"}).empty());
    EXPECT_EQ(registered_languages(models, {ProviderId::grok, "grok-voice-transcribe-2.0"}),
              std::vector<InputLanguage>{InputLanguage::en});
}

TEST(TrayChoices, MicrophonesStartWithTheSystemDefaultAndKeepAnUnpluggedChoice) {
    const std::vector<MicrophoneEntry> devices = {{"usb", "USB Mic"}, {"hdmi", "HDMI"}};
    struct Case {
        std::vector<MicrophoneEntry> devices;
        std::optional<std::string> selected;
        std::vector<TrayMicrophone> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt, {{"System default", std::nullopt, true}}},
        {devices, "hdmi",
         {{"System default", std::nullopt, false}, {"USB Mic", "usb", false}, {"HDMI", "hdmi", true}}},
        {devices, "gone",
         {{"System default", std::nullopt, false},
          {"USB Mic", "usb", false},
          {"HDMI", "hdmi", false},
          {"gone (unavailable)", "gone", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(microphone_choices(c.devices, c.selected), c.expected) << c.selected.value_or("-");
}

}  // namespace
}  // namespace shell::tray
