// Reading a full 512 KiB portable settings file (nine settings, 600 dictionary entries, every
// check) against parsing the same bytes and writing them compactly once (goal: the read at most 4x
// the parse and compact text).
#include <benchmark/benchmark.h>

#include "account_sync/wire.h"
#include "json_records/value_tree.h"

#include <cstdlib>
#include <string>

namespace {

namespace wire = account_sync::wire;
using account_sync::Category;
using account_sync::SettingKey;

base::Uuid numbered(std::uint32_t n, std::uint8_t tag) {
    base::Uuid out;
    out.bytes[0] = tag;
    out.bytes[6] = 0x40;
    out.bytes[8] = 0x80;
    for (int i = 0; i < 4; ++i) out.bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return out;
}

std::string portable_bytes() {
    wire::PortableFile file;
    file.export_id = numbered(1, 0xee);
    file.created_at_ms = 1700000000000;
    const auto device = numbered(2, 0xdd);
    const auto add_setting = [&](SettingKey key, wire::SettingValue value) {
        file.settings.push_back({wire::fixed_setting_id(key), device, Category::settings,
                                 wire::RecordData(std::in_place_index<0>, wire::Setting{key, std::move(value)})});
    };
    const wire::ModelSelection selection{"openrouter", "meta-llama/llama-3.1-8b-instruct:free"};
    add_setting(SettingKey::ui_language, std::string("he"));
    add_setting(SettingKey::input_language, std::string("mixed"));
    add_setting(SettingKey::output_language, wire::OutputLanguage{"en"});
    add_setting(SettingKey::transcription_model, selection);
    add_setting(SettingKey::dictation_mode, std::string("super"));
    add_setting(SettingKey::cleanup, wire::Cleanup{wire::CleanupEnabled{selection, "medium"}});
    add_setting(SettingKey::delivery, std::string("cleaned"));
    add_setting(SettingKey::theme, std::string("dark"));
    add_setting(SettingKey::polish_instructions,
                wire::SuperPolish{std::string(12000, 'p'), {wire::Rewrite::polished, false, true, true, true, false}});
    const std::string text(150, 'w');
    for (std::uint32_t n = 0; n < 600; ++n) {
        wire::DictionaryEntry entry;
        switch (n % 3) {
        case 0: entry = wire::Hint{true, "hint " + text}; break;
        case 1: entry = wire::Correction{true, "from " + text, "to " + std::to_string(n)}; break;
        default: entry = wire::Snippet{n % 2 == 0, "phrase " + std::to_string(n), "snippet " + text}; break;
        }
        file.dictionary.push_back(
            {numbered(n, 0x11), device, Category::dictionary, wire::RecordData(std::in_place_index<1>, std::move(entry))});
    }
    if (!wire::check_portable_file(file)) std::abort();
    std::string bytes = wire::portable_file_text(file);
    if (bytes.size() > wire::max_portable_file_bytes) std::abort();
    bytes.append(wire::max_portable_file_bytes - bytes.size(), '\n');  // the reader's own limit: 512 KiB
    return bytes;
}

const std::string& bytes() {
    static const std::string text = portable_bytes();
    return text;
}

void BM_ReadPortableFile(benchmark::State& state) {
    for (auto _ : state) {
        auto file = wire::read_portable_file(bytes());
        if (!file) state.SkipWithError(std::string(file.error()).c_str());
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_ReadPortableFile)->Unit(benchmark::kMillisecond);

void BM_ParseAndCompact(benchmark::State& state) {
    for (auto _ : state) {
        auto value = account_sync::json::parse(bytes());
        if (!value) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(json_records::value_to_compact(*value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_ParseAndCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
