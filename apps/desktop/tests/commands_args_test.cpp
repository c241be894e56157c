#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_support.h"
#include "jobs/records.h"
#include "json_records/records.h"
#include "shell/commands.h"

namespace shell {
namespace {

using commands::Arguments;
using commands::Payload;

constexpr const char* uuid_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A type as the pages' arguments use it: a value it accepts, and a value of the wrong kind with the
// exact reason it is refused for (none for types that accept every value, or whose reader comes
// with a later subsystem).
struct TypeSample {
    std::string valid;
    std::string wrong;
    std::string reason;
};

std::map<std::string, TypeSample> type_samples() {
    const std::string options = json_records::to_compact(jobs::TranscriptionOptions{});
    const std::string string_or_map = "invalid type: integer `5`, expected string or map";
    return {
        {"text", {R"("x")", "true", "invalid type: boolean `true`, expected a string"}},
        {"bool", {"true", R"("yes")", R"(invalid type: string "yes", expected a boolean)"}},
        {"u32", {"7", "1.5", "invalid type: floating point `1.5`, expected u32"}},
        {"u64", {"7", "-1", "invalid value: integer `-1`, expected u64"}},
        {"f64", {"320", R"("320")", R"(invalid type: string "320", expected f64)"}},
        {"uuid",
         {std::string("\"") + uuid_text + "\"", "7", "invalid type: integer `7`, expected a formatted UUID string"}},
        {"any", {R"({"a":[1]})", "", ""}},
        {"object", {R"({"a":true})", "[]", "invalid type: sequence, expected a map"}},
        {"LocalCopyChoice", {R"("keep")", "5", string_or_map}},
        {"Choice", {R"("local")", "5", string_or_map}},
        {"Disposition", {R"("restore_once")", "5", string_or_map}},
        {"Mode", {R"("replace_selected")", "5", string_or_map}},
        {"Category", {R"({"transcripts":null})", "5", string_or_map}},
        {"HistoryMode", {R"("include_existing")", "5", string_or_map}},
        {"list of Category",
         {R"(["settings","settings"])", R"("settings")", R"(invalid type: string "settings", expected a sequence)"}},
        {"choices map",
         {std::string("{\"") + uuid_text + "\":\"incoming\"}", "[]", "invalid type: sequence, expected a map"}},
        {"system::Settings", {R"({"sounds":true})", "true", "invalid type: boolean `true`, expected struct Settings"}},
        {"TranscriptionOptions",
         {options, "true", "invalid type: boolean `true`, expected struct TranscriptionOptions"}},
        {"OverlayTheme",
         {R"({"kind":"dark","bg":"#000","border":"#111","text":"#222","text_muted":"#333","accent":"#444",)"
          R"("accent_text":"#555","surface":"#666","danger":"#777"})",
          "true", "invalid type: boolean `true`, expected struct OverlayTheme"}},
        {"PanelShown",
         {std::string(R"({"session_id":")") + uuid_text + R"(","state":"capturing","received_ms":1,"painted_ms":2,"via":"event"})",
          "true", "invalid type: boolean `true`, expected struct PanelShown"}},
        {"Preferences", {R"({"scale":2})", "true", "invalid type: boolean `true`, expected struct Preferences"}},
        {"ModeSettings",
         {R"({"revision":1,"active":"regular","profiles":[]})", "true",
          "invalid type: boolean `true`, expected struct ModeSettings"}},
    };
}

struct Row {
    const char* command;
    const char* key;
    const char* type;
    bool required;
};

// Every command's payload arguments, in extraction order. `jobId` is a UUID in both delivery
// commands.
const Row argument_rows[] = {
    {"modes_save", "settings", "ModeSettings", true},
    {"select_microphone", "deviceId", "text", false},
    {"microphone_prefer_built_in", "enabled", "bool", true},
    {"storage_limit_set", "gigabytes", "u64", true},
    {"storage_preview", "beforeMs", "u64", false},
    {"storage_preview", "history", "bool", true},
    {"storage_clear", "previewId", "uuid", true},
    {"system_settings_save", "settings", "system::Settings", true},
    {"system_settings_save", "changed", "text", false},
    {"onboarding_save", "completed", "bool", true},
    {"deliver_transcript", "sessionId", "text", true},
    {"deliver_transcript", "jobId", "text", true},
    {"deliver_transcript", "text", "text", true},
    {"prepare_delivery", "jobId", "uuid", true},
    {"session_refused", "sessionId", "text", true},
    {"session_refused", "code", "text", false},
    {"session_waiting", "count", "u32", true},
    {"shortcut_capture", "active", "bool", true},
    {"capture_start", "id", "uuid", true},
    {"capture_start", "language", "text", true},
    {"capture_import", "id", "uuid", true},
    {"capture_preview", "id", "uuid", true},
    {"capture_preview", "options", "TranscriptionOptions", true},
    {"capture_preview_start", "id", "uuid", true},
    {"capture_preview_start", "options", "TranscriptionOptions", true},
    {"dictation_probe_receipt", "elapsedMs", "f64", false},
    {"dictation_probe_receipt", "visibleMs", "f64", false},
    {"dictation_probe_command", "action", "text", true},
    {"capture_stop", "transcribe", "bool", false},
    {"capture_get", "id", "uuid", true},
    {"capture_delete", "id", "uuid", true},
    {"session_event", "message", "any", true},
    {"preferences_save", "preferences", "Preferences", true},
    {"preferences_theme", "theme", "OverlayTheme", true},
    {"import_model", "model", "text", true},
    {"probe_result", "result", "object", true},
    {"window_command", "command", "text", true},
    {"credential_prompt", "provider", "text", true},
    {"credential_remove", "provider", "text", true},
    {"legal_open", "kind", "text", true},
    {"notice_text", "path", "text", true},
    {"account_sign_in", "attemptId", "uuid", true},
    {"account_reauthenticate", "attemptId", "uuid", true},
    {"account_cancel_sign_in", "attemptId", "uuid", true},
    {"account_sign_out", "localCopy", "LocalCopyChoice", false},
    {"account_switch", "attemptId", "uuid", true},
    {"account_switch", "localCopy", "LocalCopyChoice", false},
    {"account_sensitive", "attemptId", "uuid", true},
    {"account_sensitive", "action", "any", true},
    {"account_sensitive", "localCopy", "LocalCopyChoice", false},
    {"portable_import_preview", "categories", "list of Category", true},
    {"portable_import_preview", "mode", "Mode", true},
    {"portable_import_apply", "importId", "uuid", true},
    {"portable_import_apply", "choices", "choices map", true},
    {"portable_import_discard", "importId", "uuid", true},
    {"portable_rollback", "importId", "uuid", true},
    {"portable_rollback", "rollbackSnapshotId", "uuid", true},
    {"portable_rollback", "expectedLocalRevision", "u64", true},
    {"portable_theme", "id", "text", true},
    {"portable_theme", "kind", "text", true},
    {"sync_preview", "categories", "list of Category", true},
    {"sync_preview", "disposition", "Disposition", true},
    {"sync_confirm", "importId", "uuid", true},
    {"sync_confirm", "choices", "choices map", true},
    {"sync_control", "action", "text", true},
    {"sync_turn_off", "category", "Category", true},
    {"sync_resolve", "id", "uuid", true},
    {"sync_resolve", "choice", "Choice", true},
    {"transcript_preview", "mode", "HistoryMode", true},
    {"transcript_confirm", "id", "uuid", true},
    {"transcript_confirm", "trust", "text", true},
    {"transcript_page", "after", "uuid", false},
    {"transcript_page", "restore", "bool", true},
    {"transcript_edit", "parent", "uuid", true},
    {"transcript_edit", "text", "text", true},
    {"transcript_delete", "id", "uuid", true},
    {"tray_menu_measured", "width", "f64", true},
    {"tray_menu_measured", "height", "f64", true},
    {"tray_menu_command", "id", "text", true},
    {"overlay_action", "action", "text", true},
    {"overlay_action", "epoch", "text", false},
    {"overlay_action", "revision", "u64", false},
    {"overlay_action", "nonce", "u64", false},
    {"overlay_action", "shown", "PanelShown", false},
};

std::vector<const Row*> rows_of(std::string_view command) {
    std::vector<const Row*> out;
    for (const auto& row : argument_rows)
        if (row.command == command) out.push_back(&row);
    return out;
}

// A payload with every argument valid, one replaced by `replacement` (or left out when empty).
std::string payload_with(const std::vector<const Row*>& rows, const std::map<std::string, TypeSample>& samples,
                         const Row* changed = nullptr, const std::string& replacement = "") {
    std::string out = "{";
    for (const auto* row : rows) {
        std::string value = samples.at(row->type).valid;
        if (row == changed) {
            if (replacement.empty()) continue;
            value = replacement;
        }
        if (out.size() > 1) out += ',';
        out += '"' + std::string(row->key) + "\":" + value;
    }
    return out + "}";
}

base::Expected<Arguments, std::string> extract(const commands::CommandDef& def, std::string_view payload) {
    return commands::extract_arguments(def.name, def.args, Payload::parse(payload));
}

std::string missing(const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " +
           key;
}

TEST(CommandArguments, the_table_declares_every_argument_in_order) {
    for (const auto& def : commands::catalogue()) {
        const auto rows = rows_of(def.name);
        ASSERT_EQ(def.args.size(), rows.size()) << def.name;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(def.args[i].key, rows[i]->key) << def.name;
            EXPECT_EQ(def.args[i].required, rows[i]->required) << def.name << " " << rows[i]->key;
        }
    }
}

TEST(CommandArguments, every_command_answers_missing_null_wrong_and_valid_arguments_exactly) {
    const auto samples = type_samples();
    for (const auto& def : commands::catalogue()) {
        const std::string command(def.name);
        const auto rows = rows_of(command);
        const auto valid = extract(def, payload_with(rows, samples));
        ASSERT_TRUE(valid) << command << ": " << valid.error();
        for (const auto* row : rows) EXPECT_TRUE(valid->has_value(row->key)) << command << " " << row->key;

        for (const auto* row : rows) {
            const std::string key = row->key;
            const auto left_out = extract(def, payload_with(rows, samples, row));
            const auto as_null = extract(def, payload_with(rows, samples, row, "null"));
            if (row->required) {
                ASSERT_FALSE(left_out) << command << " " << key;
                EXPECT_EQ(left_out.error(), missing(command, key));
                if (std::string(row->type) == "any") {
                    ASSERT_TRUE(as_null) << command << " " << key;
                    EXPECT_TRUE(as_null->get<nlohmann::json>(key).is_null());
                } else if (samples.at(row->type).reason.empty()) {
                    EXPECT_TRUE(as_null) << command << " " << key;  // handed on to its subsystem's reader
                } else {
                    ASSERT_FALSE(as_null) << command << " " << key;
                    EXPECT_EQ(as_null.error().rfind("invalid args `" + key + "` for command `" + command +
                                                        "`: invalid type: null, expected ",
                                                    0),
                              0u)
                        << as_null.error();
                }
            } else {
                ASSERT_TRUE(left_out) << command << " " << key << ": " << left_out.error();
                EXPECT_FALSE(left_out->has_value(key)) << command << " " << key;
                ASSERT_TRUE(as_null) << command << " " << key << ": " << as_null.error();
                EXPECT_FALSE(as_null->has_value(key)) << command << " " << key;
            }
            const auto& sample = samples.at(row->type);
            if (sample.reason.empty()) continue;
            const auto wrong = extract(def, payload_with(rows, samples, row, sample.wrong));
            ASSERT_FALSE(wrong) << command << " " << key;
            EXPECT_EQ(wrong.error(), "invalid args `" + key + "` for command `" + command + "`: " + sample.reason);
        }
    }
}

TEST(CommandArguments, a_byte_body_fails_at_the_first_argument_even_an_optional_one) {
    const auto samples = type_samples();
    for (const auto& def : commands::catalogue()) {
        const auto result = extract(def, "\xFF not json");
        if (def.args.empty()) {
            EXPECT_TRUE(result) << def.name;
            continue;
        }
        const std::string command(def.name), key(def.args.front().key);
        ASSERT_FALSE(result) << command;
        EXPECT_EQ(result.error(), "invalid args `" + key + "` for command `" + command + "`: command " + command +
                                      " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
}

TEST(CommandArguments, a_payload_that_is_no_object_has_no_members) {
    for (const char* payload : {"[1,2]", "\"text\"", "null", "7"}) {
        const auto* def = commands::find_command("storage_preview");
        const auto result = extract(*def, payload);
        ASSERT_FALSE(result) << payload;
        EXPECT_EQ(result.error(), missing("storage_preview", "history")) << payload;
        const auto optional_only = extract(*commands::find_command("capture_stop"), payload);
        ASSERT_TRUE(optional_only) << payload;
        EXPECT_FALSE(optional_only->has_value("transcribe"));
    }
}

TEST(CommandArguments, converts_the_values_the_pages_send) {
    const auto def = [](const char* name) { return *commands::find_command(name); };
    struct Case {
        const char* command;
        const char* payload;
        const char* answer;  // the error, or "" when accepted
    };
    const Case cases[] = {
        {"tray_menu_measured", R"({})",
         "invalid args `width` for command `tray_menu_measured`: command tray_menu_measured missing required key "
         "width"},
        {"tray_menu_measured", R"({"width":"320"})",
         "invalid args `width` for command `tray_menu_measured`: invalid type: string \"320\", expected f64"},
        {"session_refused", R"({"session_id":"s"})",
         "invalid args `sessionId` for command `session_refused`: command session_refused missing required key "
         "sessionId"},
        {"overlay_action", R"({"action":"a","revision":18446744073709551615})", ""},
        {"overlay_action", R"({"action":"a","revision":18446744073709551616})",
         "invalid args `revision` for command `overlay_action`: invalid type: floating point `1.8446744073709552e19`, "
         "expected u64"},
        {"overlay_action", R"({"action":"a","revision":1.5})",
         "invalid args `revision` for command `overlay_action`: invalid type: floating point `1.5`, expected u64"},
        {"session_waiting", R"({"count":4294967295})", ""},
        {"session_waiting", R"({"count":4294967296})",
         "invalid args `count` for command `session_waiting`: invalid value: integer `4294967296`, expected u32"},
        {"shortcut_capture", R"({"active":null})",
         "invalid args `active` for command `shortcut_capture`: invalid type: null, expected a boolean"},
        {"shortcut_capture", R"({"active":true,"other":1})", ""},
        {"transcript_page", R"({"after":"x","restore":true})",
         "invalid args `after` for command `transcript_page`: UUID parsing failed: invalid character: found `x` at 1"},
        {"account_sign_out", R"({"localCopy":"discard"})",
         "invalid args `localCopy` for command `account_sign_out`: unknown variant `discard`, expected one of `leave`, "
         "`keep`, `remove`"},
        {"account_sign_out", R"({"localCopy":{"keep":null,"leave":null}})",
         "invalid args `localCopy` for command `account_sign_out`: invalid value: map, expected map with a single key"},
        {"sync_preview", R"({"categories":["settings",1],"disposition":"restore_once"})",
         "invalid args `categories` for command `sync_preview`: invalid type: integer `1`, expected string or map"},
        {"deliver_transcript", R"({"sessionId":"s","jobId":true,"text":"t"})",
         "invalid args `jobId` for command `deliver_transcript`: invalid type: boolean `true`, expected a string"},
        {"deliver_transcript", R"({"sessionId":"s","jobId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
         "invalid args `text` for command `deliver_transcript`: command deliver_transcript missing required key text"},
    };
    for (const auto& c : cases) {
        const auto result = extract(def(c.command), c.payload);
        if (*c.answer == '\0')
            EXPECT_TRUE(result) << c.command << " " << c.payload << ": " << result.error();
        else
            EXPECT_EQ(result ? std::string("accepted") : result.error(), c.answer) << c.payload;
    }

    const auto measured = extract(def("tray_menu_measured"), R"({"width":320,"height":200.5})");
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->get<double>("width"), 320.0);
    EXPECT_EQ(measured->get<double>("height"), 200.5);
    const auto empty_choice =
        extract(def("sync_resolve"), std::string("{\"id\":\"") + uuid_text + "\",\"choice\":\"\"}");
    EXPECT_EQ(empty_choice.error(),
              "invalid args `choice` for command `sync_resolve`: unknown variant ``, expected `incoming` or `local`");
    const auto keep = extract(def("account_sign_out"), R"({"localCopy":{"keep":null}})");
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->find<commands::LocalCopyChoice>("localCopy"), commands::LocalCopyChoice::keep);
    const auto message = extract(def("session_event"), R"({"message":null})");
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->get<nlohmann::json>("message").is_null());
    const auto choices = extract(def("sync_confirm"), std::string("{\"importId\":\"") + uuid_text +
                                                           "\",\"choices\":{\"67E55044-10B1-426F-9247-BB680E5FE0C8\":"
                                                           "\"incoming\",\"" +
                                                           uuid_text + "\":\"local\"}}");
    ASSERT_TRUE(choices) << choices.error();
    const auto& map = choices->get<std::map<base::Uuid, commands::Choice>>("choices");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second, commands::Choice::local);  // the lower-case key sorts later
}

class CommandPayloads : public ::testing::Test, protected testing::AppFixture {
protected:
    CommandPayloads() { commands::register_unavailable_commands(app.commands); }
};

TEST_F(CommandPayloads, free_form_input_is_capped_before_it_is_read) {
    register_shell();
    const std::string big(70 * 1024, 'x');
    const auto reply =
        invoke("main", "sorvane://localhost/index.html", "session_event", R"({"message":")" + big + "\"}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "invalid args `message` for command `session_event`: the payload is larger than 65536 bytes");
    const auto small = invoke("main", "sorvane://localhost/index.html", "session_event", R"({"message":{"kind":"x"}})");
    EXPECT_EQ(small.text, "`session_event` is not available yet.");
    std::string checks(5000, ' ');
    const auto probe =
        invoke("main", "sorvane://localhost/index.html", "probe_result", R"({"result":{})" + checks + "}");
    EXPECT_EQ(probe.text, "invalid args `result` for command `probe_result`: the payload is larger than 4096 bytes");
}

TEST_F(CommandPayloads, a_missing_shell_state_is_refused_before_the_arguments_are_read) {
    const auto reply = invoke("main", "sorvane://localhost/index.html", "shortcut_capture", R"({"active":"yes"})");
    EXPECT_EQ(reply.text, "state `state` is not registered for command `shortcut_capture`.");
    register_shell();
    EXPECT_EQ(invoke("main", "sorvane://localhost/index.html", "shortcut_capture", R"({"active":"yes"})").text,
              "invalid args `active` for command `shortcut_capture`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(CommandPayloads, a_command_without_arguments_takes_any_payload) {
    EXPECT_EQ(invoke("main", "sorvane://localhost/index.html", "updates_status", "\xFF\xFE").text,
              "`updates_status` is not available yet.");
    EXPECT_EQ(invoke("main", "sorvane://localhost/index.html", "legal_open", "\xFF\xFE").text,
              "invalid args `kind` for command `legal_open`: command legal_open expected a value for key kind but the "
              "IPC call used a bytes payload");
}

}  // namespace
}  // namespace shell
