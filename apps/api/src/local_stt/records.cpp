#include "local_stt/records.h"

#include "json_records/records.h"
#include "platform/files.h"

#include <algorithm>

namespace local_stt {

namespace {

const desktop_settings::catalog::ManagedModelEntry* catalogue_entry_of(
    const std::vector<desktop_settings::catalog::ManagedModelEntry>& catalogue, std::string_view id) {
    for (const auto& entry : catalogue)
        if (entry.id == id) return &entry;
    return nullptr;
}

// The weights file must be our own regular file: a link is refused like a folder, since the file
// it names is nobody's to vouch for.
bool weights_still_match(const InstalledWeights& weights, const desktop_settings::catalog::ManagedModelEntry* entry,
                         const std::filesystem::path& models_dir) {
    if (!entry || entry->file_name != weights.file_name || entry->sha256 != weights.sha256) return false;
    const auto file = platform::files::lstat(models_dir / entry->file_name);
    return file && file->type == platform::files::FileType::regular && file->size == entry->bytes &&
           file->size == weights.bytes;
}

}  // namespace

void prune_installed_weights(std::map<std::string, InstalledWeights>& models,
                             const std::vector<desktop_settings::catalog::ManagedModelEntry>& catalogue,
                             const std::filesystem::path& models_dir) {
    for (auto it = models.begin(); it != models.end();) {
        if (weights_still_match(it->second, catalogue_entry_of(catalogue, it->first), models_dir))
            ++it;
        else
            it = models.erase(it);
    }
}

Registry load_registry(const std::filesystem::path& state_dir, const std::filesystem::path& models_dir,
                       const std::vector<desktop_settings::catalog::ManagedModelEntry>& catalogue) {
    Registry registry;
    if (auto bytes = platform::files::read_file(state_dir / "models.json"))
        if (auto read = json_records::read_bytes<Registry>(*bytes)) registry = std::move(*read);
    prune_installed_weights(registry.models, catalogue, models_dir);
    return registry;
}

const desktop_settings::catalog::CatalogModel* builtin_model(std::string_view id) {
    const bool listed = std::find(std::begin(builtin_model_ids), std::end(builtin_model_ids), id) !=
                        std::end(builtin_model_ids);
    return listed ? desktop_settings::catalog::find_model(id) : nullptr;
}

}  // namespace local_stt
