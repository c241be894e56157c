#include "shell/hint_context.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/app.h"
#include "shell/atomic_file.h"
#include "shell/capture/hooks.h"
#include "shell/delivery/targets.h"
#include "shell/state.h"
#include "vocabulary/storage.h"
#include "vocabulary/unicode.h"

#include <algorithm>
#include <mutex>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace shell::hint_context {
namespace {

namespace fs = std::filesystem;

std::filesystem::path usage_path(const fs::path& data_root) { return data_root / "State" / "hint-usage.json"; }

// Read, change and rewrite of the usage file, one at a time in this process.
std::mutex& usage_mutex() {
    static std::mutex mutex;
    return mutex;
}

void append_new(std::vector<std::string>& terms, const std::vector<std::string>& found) {
    for (const auto& term : found)
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
}

}  // namespace

base::Expected<HintUsage, json_records::ReadError> read_hint_usage(std::string_view bytes) {
    return json_records::read_bytes<HintUsage>(bytes);
}

HintUsage load_hint_usage(const fs::path& data_root) {
    auto bytes = platform::files::read_file(usage_path(data_root));
    if (!bytes) return {};
    auto usage = read_hint_usage(*bytes);
    return usage ? std::move(*usage) : HintUsage{};
}

base::Expected<void, std::string> update_usage(const fs::path& data_root, const std::string& application,
                                               const std::vector<std::string>& terms) {
    if (terms.empty()) return {};
    std::lock_guard lock(usage_mutex());
    HintUsage usage = load_hint_usage(data_root);
    vocabulary::scope::record_usage(usage, application, terms);
    std::error_code ignored;
    fs::create_directories(data_root / "State", ignored);
    auto written = write_file_atomic(usage_path(data_root), json_records::to_compact(usage));
    if (!written)
        return base::fail(std::string(
            "Storage operation failed; check free space and data-directory permissions. Retained audio is not removed."));
    return {};
}

std::string cut_utf16_units(std::string_view title, std::size_t limit) {
    std::string kept;
    std::size_t units = 0;
    for (std::size_t at = 0; at < title.size();) {
        const auto ch = vocabulary::unicode::next_char(title, at);
        const std::size_t width = ch.code >= 0x10000 ? 2 : 1;
        if (units + width > limit) break;
        units += width;
        if (ch.code < 0) kept += "\uFFFD";
        else kept.append(title.substr(at, ch.end - at));
        at = ch.end;
    }
    return kept;
}

std::optional<std::string> cut_title(std::string_view title) {
    std::string kept = cut_utf16_units(title, title_units);
    if (vocabulary::unicode::trim_white_space(kept).empty()) return std::nullopt;
    return kept;
}

std::optional<vocabulary::scope::ScopeEntry> build_entry(const vocabulary::VocabularyDocument& document,
                                                         const std::vector<std::string>& reference_texts,
                                                         const HintUsage& usage, const TargetFacts& facts) {
    const vocabulary::Vocabulary active = vocabulary::collect_string_pieces(document);
    if (active.hints.empty()) return std::nullopt;
    vocabulary::scope::ScopeEntry entry;
    for (const auto& text : reference_texts)
        append_new(entry.primary_terms, vocabulary::scope::terms_in_text(active.hints, text));
    for (const auto& correction : active.corrections)
        append_new(entry.primary_terms, vocabulary::scope::terms_in_text(active.hints, correction.to));
    if (facts.application) entry.secondary_terms = vocabulary::scope::ranked_terms(usage, *facts.application);
    entry.context_text = facts.application;
    entry.extra_context_text = facts.title;
    return entry;
}

rt::Task<void> refresh(vocabulary::storage::VocabularyHandle dictionary,
                       std::shared_ptr<platform::target::TargetWindows> windows,
                       std::optional<platform::target::Target> target, fs::path data_root, base::Uuid recording_id) {
    const auto& location = dictionary->path;
    if (!location) co_return;
    // A plain read: a background task never writes the dictionary.
    auto document = co_await vocabulary::storage::load(*location);
    if (!document) co_return;

    struct Found {
        TargetFacts facts;
        HintUsage usage;
    };
    auto look = [windows, target, data_root]() {
        Found found;
        if (windows && target) {
            if (auto title = windows->window_title(target->window)) found.facts.title = cut_title(*title);
            found.facts.application =
                platform::target::identify(*windows, *target, platform::target::desktop_entry_dirs());
        }
        if (found.facts.application) found.usage = load_hint_usage(data_root);
        return found;
    };
    Found found;
    try {
        found = co_await rt::blocking(std::move(look));
    } catch (...) {
        found = {};
    }
    // References of saved transcripts join here once the history's reference store is built.
    auto entry = build_entry(*document, {}, found.usage, found.facts);
    if (entry) vocabulary::scope::remember(recording_id, std::move(*entry));
}

void spawn_refresh(App& app, base::Uuid recording_id) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    const auto delivery = delivery::delivery_state(app);
    auto target = delivery::pending_target(app, recording_id.to_string());
    rt::spawn(app.executor,
              refresh(vocabulary::storage::shared(), delivery ? delivery->windows : nullptr, target, shell->root, recording_id),
              "hint refresh");
}

void install_hint_context(App& app) {
    capture::shared_hooks(app)->spawn_hint_refresh = [](App& a, base::Uuid id) { spawn_refresh(a, id); };
}

}  // namespace shell::hint_context
