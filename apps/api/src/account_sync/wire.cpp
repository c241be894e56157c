#include "account_sync/wire.h"

#include "json_records/value_tree.h"

#include <set>

namespace account_sync::wire {
namespace {

using json::Members;

Checked<void> schema_version_one(const Members& object, std::string_view key) {
    auto version = json::safe_integer(object, key);
    if (!version || *version != 1) return base::fail(unsupported_version);
    return {};
}

Checked<Category> category_member(const Members& object) {
    auto text = json::string(object, "category");
    if (!text) return base::fail(text.error());
    return parse_category(*text);
}

// Characters of valid UTF-8 text: the bytes that begin a sequence.
std::size_t uid_chars(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

Value off_history() { return Value{{"mode", "off"}}; }

}  // namespace

Checked<Category> parse_category(std::string_view text) {
    const auto category = category_named(text);
    if (!category) return base::fail(unknown_category);
    return *category;
}

Checked<RecordData> decode_data(const Value& value, Category category, const base::Uuid& record_id) {
    RecordData data;
    switch (category) {
    case Category::settings: {
        auto setting = decode_setting(value);
        if (!setting) return base::fail(setting.error());
        if (record_id != fixed_setting_id(setting->key)) return base::fail(id_mismatch);
        return RecordData(std::in_place_index<0>, std::move(*setting));
    }
    case Category::dictionary: {
        auto entry = decode_dictionary_entry(value);
        if (!entry) return base::fail(entry.error());
        data.emplace<1>(std::move(*entry));
        break;
    }
    case Category::transcripts: {
        auto record = history_wire::validate_history_record(value);
        if (!record) return base::fail(record.error());
        data.emplace<2>(std::move(*record));
        break;
    }
    }
    if (fixed_setting_key(record_id)) return base::fail(id_mismatch);
    return data;
}

Value encode_data(const RecordData& data) {
    switch (data.index()) {
    case 0: return encode_setting(std::get<0>(data));
    case 1: return encode_dictionary_entry(std::get<1>(data));
    default: return history_wire::encode_history_record(std::get<2>(data));
    }
}

Checked<RecordContent> decode_content(const Value& value, Category category, const base::Uuid& record_id) {
    const Value* state = json::find(value, "state");
    if (!state || !state->is_string()) return base::fail(unknown_content_state);
    const auto& name = state->get_ref<const std::string&>();
    if (name == "live") {
        auto object = json::exact_object(value, {"state", "data"});
        if (!object) return base::fail(object.error());
        auto data = decode_data((*object)->at("data"), category, record_id);
        if (!data) return base::fail(data.error());
        return RecordContent{std::move(*data)};
    }
    if (name == "deleted") {
        auto object = json::exact_object(value, {"state"});
        if (!object) return base::fail(object.error());
        return RecordContent{};
    }
    return base::fail(unknown_content_state);
}

Value encode_content(const RecordContent& content) {
    if (!content.live) return Value{{"state", "deleted"}};
    return Value{{"state", "live"}, {"data", encode_data(*content.live)}};
}

Checked<DataRecord> validate_data_record(const Value& value, Category expected) {
    auto object = json::exact_object(value, {"schema_version", "id", "origin_device_id", "category", "data"});
    if (!object) return base::fail(object.error());
    const Members& o = **object;
    if (auto version = schema_version_one(o, "schema_version"); !version) return base::fail(version.error());
    auto category = category_member(o);
    if (!category) return base::fail(category.error());
    if (*category != expected) return base::fail(wrong_category);
    auto id = json::uuid(o, "id");
    if (!id) return base::fail(id.error());
    auto origin = json::uuid(o, "origin_device_id");
    if (!origin) return base::fail(origin.error());
    auto data = decode_data(o.at("data"), *category, *id);
    if (!data) return base::fail(data.error());
    return DataRecord{*id, *origin, *category, std::move(*data)};
}

Value encode_data_record(const DataRecord& record) {
    return Value{{"schema_version", 1u},
                 {"id", record.id.to_string()},
                 {"origin_device_id", record.origin_device_id.to_string()},
                 {"category", name_of(record.category)},
                 {"data", encode_data(record.data)}};
}

Checked<PortableRecord> validate_portable_record(const Value& value) {
    if (json::compact_size(value) > max_record_bytes) return base::fail(record_too_large);
    auto object =
        json::exact_object(value, {"schema_version", "id", "origin_device_id", "category", "revision", "content"});
    if (!object) return base::fail(object.error());
    const Members& o = **object;
    if (auto version = schema_version_one(o, "schema_version"); !version) return base::fail(version.error());
    auto id = json::uuid(o, "id");
    if (!id) return base::fail(id.error());
    auto category = category_member(o);
    if (!category) return base::fail(category.error());
    auto origin = json::uuid(o, "origin_device_id");
    if (!origin) return base::fail(origin.error());
    auto revision = json::positive_integer(o, "revision");
    if (!revision) return base::fail(revision.error());
    auto content = decode_content(o.at("content"), *category, *id);
    if (!content) return base::fail(content.error());
    return PortableRecord{*id, *origin, *category, *revision, std::move(*content)};
}

Value encode_portable_record(const PortableRecord& record) {
    return Value{{"schema_version", 1u},
                 {"id", record.id.to_string()},
                 {"origin_device_id", record.origin_device_id.to_string()},
                 {"category", name_of(record.category)},
                 {"revision", record.revision},
                 {"content", encode_content(record.content)}};
}

Checked<SyncedRecord> validate_sync_record(const Value& value) {
    if (json::compact_size(value) > max_record_bytes) return base::fail(record_too_large);
    std::vector<std::string_view> keys = {"schema_version", "uid",       "account_epoch",    "consent_generation",
                                          "category",       "operation_id", "device_id",     "record_id",
                                          "origin_device_id", "base_revision", "content"};
    const Value* category_value = json::find(value, "category");
    const bool transcripts = category_value && category_value->is_string() &&
                             category_value->get_ref<const std::string&>() == name_of(Category::transcripts);
    if (transcripts) keys.push_back("history_enrollment_id");
    auto object = json::exact_object(value, keys);
    if (!object) return base::fail(object.error());
    const Members& o = **object;
    if (auto version = schema_version_one(o, "schema_version"); !version) return base::fail(version.error());
    SyncedRecord out;
    auto record_id = json::uuid(o, "record_id");
    if (!record_id) return base::fail(record_id.error());
    out.record_id = *record_id;
    auto category = category_member(o);
    if (!category) return base::fail(category.error());
    out.category = *category;
    auto uid = json::string(o, "uid");
    if (!uid) return base::fail(uid.error());
    if (uid->empty() || uid_chars(*uid) > max_uid_chars || uid->find('\0') != std::string_view::npos)
        return base::fail(invalid_uid);
    out.uid = std::string(*uid);
    auto base_revision = json::safe_integer(o, "base_revision");
    if (!base_revision) return base::fail(base_revision.error());
    if (*base_revision == json::max_safe_integer) return base::fail(revision_exhausted);
    out.base_revision = *base_revision;
    auto epoch = json::positive_integer(o, "account_epoch");
    if (!epoch) return base::fail(epoch.error());
    out.account_epoch = *epoch;
    auto generation = json::positive_integer(o, "consent_generation");
    if (!generation) return base::fail(generation.error());
    out.consent_generation = *generation;
    if (transcripts) {
        auto enrollment = json::uuid(o, "history_enrollment_id");
        if (!enrollment) return base::fail(enrollment.error());
        out.history_enrollment_id = *enrollment;
    }
    for (auto [key, slot] : {std::pair{"operation_id", &out.operation_id}, std::pair{"device_id", &out.device_id},
                             std::pair{"origin_device_id", &out.origin_device_id}}) {
        auto id = json::uuid(o, key);
        if (!id) return base::fail(id.error());
        *slot = *id;
    }
    auto content = decode_content(o.at("content"), out.category, out.record_id);
    if (!content) return base::fail(content.error());
    out.content = std::move(*content);
    return out;
}

std::optional<PortableRecord> parse_portable_record(const Value& value) {
    auto record = validate_portable_record(value);
    if (!record) return std::nullopt;
    return std::move(*record);
}

Value encode_sync_record(const SyncedRecord& record) {
    Value out{{"schema_version", 1u},
              {"uid", record.uid},
              {"account_epoch", record.account_epoch},
              {"consent_generation", record.consent_generation},
              {"category", name_of(record.category)},
              {"operation_id", record.operation_id.to_string()},
              {"device_id", record.device_id.to_string()},
              {"record_id", record.record_id.to_string()},
              {"origin_device_id", record.origin_device_id.to_string()},
              {"base_revision", record.base_revision},
              {"content", encode_content(record.content)}};
    if (record.history_enrollment_id) out["history_enrollment_id"] = record.history_enrollment_id->to_string();
    return out;
}

PortableRecord portable_from_synced(const SyncedRecord& record, std::uint64_t revision) {
    return PortableRecord{record.record_id, record.origin_device_id, record.category, revision, record.content};
}

// ---- portable file --------------------------------------------------------------------------------

Checked<std::vector<DataRecord>> read_record_list(const Members& object, std::string_view key, Category category,
                                                  std::size_t maximum) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_array()) return base::fail(not_an_array);
    const auto& array = found->second.get_ref<const Value::array_t&>();
    if (array.size() > maximum) return base::fail(too_many_records);
    std::vector<DataRecord> out;
    out.reserve(array.size());
    for (const auto& element : array) {
        auto record = validate_data_record(element, category);
        if (!record) return base::fail(record.error());
        out.push_back(std::move(*record));
    }
    return out;
}

Checked<PortableFile> read_portable_file(std::string_view bytes) {
    if (bytes.size() > max_portable_file_bytes) return base::fail(too_large);
    auto parsed = json::parse(bytes);
    if (!parsed) return base::fail(parsed.error());
    if (!parsed->is_object()) return base::fail(json::not_an_object);
    const Value* format = json::find(*parsed, "format");
    if (!format || !format->is_string() || format->get_ref<const std::string&>() != portable_format)
        return base::fail(not_a_portable_file);
    const Value* version = json::find(*parsed, "format_version");
    if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        return base::fail(unsupported_version);
    auto object = json::exact_object(
        *parsed, {"format", "format_version", "export_id", "created_at_ms", "settings", "dictionary"});
    if (!object) return base::fail(object.error());
    PortableFile file;
    auto export_id = json::uuid(**object, "export_id");
    if (!export_id) return base::fail(export_id.error());
    file.export_id = *export_id;
    auto created = json::safe_integer(**object, "created_at_ms");
    if (!created) return base::fail(created.error());
    file.created_at_ms = *created;
    auto settings = read_record_list(**object, "settings", Category::settings, max_portable_settings);
    if (!settings) return base::fail(settings.error());
    file.settings = std::move(*settings);
    auto dictionary = read_record_list(**object, "dictionary", Category::dictionary, max_portable_dictionary);
    if (!dictionary) return base::fail(dictionary.error());
    file.dictionary = std::move(*dictionary);
    if (auto checked = check_portable_file(file); !checked) return base::fail(checked.error());
    return file;
}

Checked<void> check_portable_file(const PortableFile& file) {
    std::set<base::Uuid> ids;
    for (const auto* list : {&file.settings, &file.dictionary})
        for (const auto& record : *list)
            if (!ids.insert(record.id).second) return base::fail(duplicate_id);
    std::size_t per_kind[3] = {0, 0, 0};
    for (const auto& record : file.dictionary)
        if (const auto* entry = std::get_if<DictionaryEntry>(&record.data)) ++per_kind[entry->index()];
    for (const auto count : per_kind)
        if (count > max_entries_per_kind) return base::fail(too_many_entries);
    Value array = Value::array();
    for (const auto& record : file.dictionary) array.push_back(encode_data_record(record));
    if (json::compact_size(array) > max_portable_dictionary_bytes) return base::fail(dictionary_too_large);
    return {};
}

Value encode_portable_file(const PortableFile& file) {
    Value settings = Value::array();
    for (const auto& record : file.settings) settings.push_back(encode_data_record(record));
    Value dictionary = Value::array();
    for (const auto& record : file.dictionary) dictionary.push_back(encode_data_record(record));
    return Value{{"format", portable_format},
                 {"format_version", 1u},
                 {"export_id", file.export_id.to_string()},
                 {"created_at_ms", file.created_at_ms},
                 {"settings", std::move(settings)},
                 {"dictionary", std::move(dictionary)}};
}

std::string portable_file_text(const PortableFile& file) {
    return json_records::value_to_indented(encode_portable_file(file));
}

// ---- consent ----------------------------------------------------------------------------------------

Checked<Consent> validate_consent(const Value& value) {
    auto object = json::exact_object(
        value, {"schema_version", "uid", "account_epoch", "revision", "settings", "dictionary", "transcripts"});
    if (!object) return base::fail(object.error());
    const Members& o = **object;
    if (auto version = schema_version_one(o, "schema_version"); !version) return base::fail(version.error());
    const Value& transcripts = o.at("transcripts");
    if (!transcripts.is_object()) return base::fail(json::not_an_object);

    // The history verdict: some failures at once, else only whether the block agrees with `enabled`.
    bool history_right = false;
    const Value* history = json::find(transcripts, "history");
    const Value* enabled = json::find(transcripts, "enabled");
    if (history && enabled && enabled->is_boolean()) {
        if (!enabled->get<bool>()) {
            history_right = json_records::values_equal(*history, off_history());
        } else {
            auto block = json::exact_object(*history, {"mode", "enrollment_id"});
            if (!block) return base::fail(block.error());
            auto enrollment = json::uuid(**block, "enrollment_id");
            if (!enrollment) return base::fail(enrollment.error());
            auto mode = json::string(**block, "mode");
            if (!mode) return base::fail(mode.error());
            history_right = *mode == "include_existing" || *mode == "future_only";
        }
    }
    auto block = json::exact_object(transcripts, {"enabled", "generation", "history"});
    if (!block) return base::fail(block.error());
    if (auto generation = json::positive_integer(**block, "generation"); !generation)
        return base::fail(generation.error());
    if (!history_right) return base::fail(invalid_history);

    Consent out;
    auto uid = json::string(o, "uid");
    if (!uid) return base::fail(uid.error());
    out.binding.uid = std::string(*uid);
    auto epoch = json::positive_integer(o, "account_epoch");
    if (!epoch) return base::fail(epoch.error());
    out.binding.account_epoch = *epoch;
    auto revision = json::positive_integer(o, "revision");
    if (!revision) return base::fail(revision.error());
    out.revision = *revision;
    for (auto [key, slot] : {std::pair{"settings", &out.settings}, std::pair{"dictionary", &out.dictionary}}) {
        auto toggle = json::exact_object(o.at(key), {"enabled", "generation"});
        if (!toggle) return base::fail(toggle.error());
        auto on = json::boolean(**toggle, "enabled");
        if (!on) return base::fail(on.error());
        auto generation = json::positive_integer(**toggle, "generation");
        if (!generation) return base::fail(generation.error());
        *slot = Toggle{*on, *generation};
    }
    out.transcripts = transcripts;
    return out;
}

Value encode_consent(const Consent& consent) {
    const auto toggle = [](const Toggle& t) { return Value{{"enabled", t.enabled}, {"generation", t.generation}}; };
    return Value{{"schema_version", 1u},
                 {"uid", consent.binding.uid},
                 {"account_epoch", consent.binding.account_epoch},
                 {"revision", consent.revision},
                 {"settings", toggle(consent.settings)},
                 {"dictionary", toggle(consent.dictionary)},
                 {"transcripts", consent.transcripts}};
}

Consent new_consent(std::string uid) {
    Consent out;
    out.binding = Binding{std::move(uid), 1};
    out.revision = 1;
    out.settings = Toggle{false, 1};
    out.dictionary = Toggle{false, 1};
    out.transcripts = Value{{"enabled", false}, {"generation", 1u}, {"history", off_history()}};
    return out;
}

CategoryConsent consent_category(const Consent& consent, Category category) {
    switch (category) {
    case Category::settings: return {consent.settings.generation, consent.settings.enabled};
    case Category::dictionary: return {consent.dictionary.generation, consent.dictionary.enabled};
    case Category::transcripts: break;
    }
    CategoryConsent out;
    const Value* enabled = json::find(consent.transcripts, "enabled");
    out.enabled = enabled && enabled->is_boolean() && enabled->get<bool>();
    const Value* generation = json::find(consent.transcripts, "generation");
    out.generation = generation && generation->is_number_unsigned() ? generation->get<std::uint64_t>() : 1;
    return out;
}

std::uint64_t transcripts_generation(const Consent& consent) {
    return consent_category(consent, Category::transcripts).generation;
}

Consent set_consent_category(const Consent& consent, Category category, bool enabled) {
    Consent out = consent;
    out.revision += 1;
    if (category != Category::transcripts) {
        Toggle& toggle = category == Category::settings ? out.settings : out.dictionary;
        if (toggle.enabled != enabled) toggle.generation += 1;
        toggle.enabled = enabled;
        return out;
    }
    // Turning transcripts on is the enrolment's: a block enabled without its enrolment id and mode
    // is one the validator refuses.
    if (enabled) return out;
    const Value* current = json::find(consent.transcripts, "enabled");
    const bool was_on = current && current->is_boolean() && current->get<bool>();
    const auto generation = transcripts_generation(consent) + (was_on ? 1 : 0);
    out.transcripts = Value{{"enabled", false}, {"generation", generation}, {"history", off_history()}};
    return out;
}

Consent enroll_transcripts(const Consent& consent, const base::Uuid& enrollment_id, HistoryMode mode) {
    Consent out = consent;
    out.revision += 1;
    const auto generation = transcripts_generation(consent) + 1;
    out.transcripts =
        Value{{"enabled", true},
              {"generation", generation},
              {"history",
               {{"enrollment_id", enrollment_id.to_string()},
                {"mode", mode == HistoryMode::include_existing ? "include_existing" : "future_only"}}}};
    return out;
}

}  // namespace account_sync::wire

namespace account_sync {

std::vector<std::pair<std::string, wire::Value>> wire_entries(const std::map<base::Uuid, wire::DataRecord>& records) {
    std::vector<std::pair<std::string, wire::Value>> out;
    out.reserve(records.size());
    for (const auto& [id, record] : records) out.emplace_back(id.to_string(), wire::encode_data(record.data));
    return out;
}

std::vector<wire::SyncedRecord> valid_sync_records(const std::vector<wire::Value>& documents) {
    std::vector<wire::SyncedRecord> out;
    for (const auto& document : documents)
        if (auto record = wire::validate_sync_record(document)) out.push_back(std::move(*record));
    return out;
}

std::vector<wire::PortableRecord> valid_portable_records(const std::vector<wire::Value>& documents) {
    std::vector<wire::PortableRecord> out;
    for (const auto& document : documents)
        if (auto record = wire::validate_portable_record(document)) out.push_back(std::move(*record));
    return out;
}

void drop_queued_operation(std::deque<wire::Value>& queue, const base::Uuid& operation_id) {
    std::erase_if(queue, [&](const wire::Value& document) {
        auto record = wire::validate_sync_record(document);
        return record && record->operation_id == operation_id;
    });
}

void drop_queued_category(std::deque<wire::Value>& queue, Category category) {
    std::erase_if(queue, [&](const wire::Value& document) {
        auto record = wire::validate_sync_record(document);
        return record && record->category == category;
    });
}

std::optional<wire::PortableRecord> decode_local_category_record(const wire::Value& record) {
    const wire::Value* category = json::find(record, "category");
    if (!category || !category->is_string()) return std::nullopt;
    const auto& name = category->get_ref<const std::string&>();
    if (name != name_of(Category::settings) && name != name_of(Category::dictionary)) return std::nullopt;
    return wire::parse_portable_record(record);
}

std::vector<wire::Setting> settings_payloads(const std::vector<wire::DataRecord>& records) {
    std::vector<wire::Setting> out;
    for (const auto& record : records)
        if (const auto* setting = std::get_if<wire::Setting>(&record.data)) out.push_back(*setting);
    return out;
}

}  // namespace account_sync
