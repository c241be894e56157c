// The saved modes: their JSON form, the built-in modes, reading (with the Super upgrade and the
// set-aside of an unreadable file), saving under revisions, the profile rules and the context policy.
#include "cleanup/modes/captured.h"
#include "mode_support.h"

#include "account_sync/fixed_ids.h"
#include "json_records/value_tree.h"

#include <gtest/gtest.h>

namespace modes_test {
namespace {

using platform::testing::file_content;
using platform::testing::put_file;

std::string golden(std::string_view name) { return file_content(fs::path(MODES_GOLDEN_DIR) / name); }

std::string super_profile_json(std::string_view instructions, std::string_view flags, std::uint64_t revision = 3) {
    return R"({"id":"super","revision":)" + std::to_string(revision) + R"(,"name":"Super","kind":"super","instructions":")" +
           std::string(instructions) +
           R"(","text_model":null,"context":{"application":false,"selected_text":false,"clipboard":false},"shortcut":null)" +
           std::string(flags) + R"(,"fallback_model":null,"fallback_after_ms":null,"polish_timeout_ms":null})";
}

std::string settings_json(const std::string& profile, std::uint64_t revision = 4) {
    return R"({"revision":)" + std::to_string(revision) + R"(,"active":"super","profiles":[)" + profile + "]}";
}

TEST(ModeRecords, default_settings_encode_byte_for_byte) {
    EXPECT_EQ(json_records::to_compact(store::default_settings()), golden("default_settings.json"));
    EXPECT_EQ(store::super_instructions.size(), 528u);
    EXPECT_EQ(store::command_instructions.size(), 166u);
    EXPECT_EQ(store::former_super_instructions.size(), 176u);
}

TEST(ModeRecords, default_settings_are_independent_copies) {
    auto first = store::default_settings();
    first.profiles[0].name = "changed";
    EXPECT_EQ(store::default_settings().profiles[0].name, "Regular");
}

TEST(ModeRecords, builtin_profiles_fill_the_shared_defaults) {
    const auto profiles = store::builtin_profiles({{"c", "C", ModeKind::command, "x"}, {"s", "S", ModeKind::super, "y"}});
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_TRUE(profiles[0].context.selected_text);
    EXPECT_FALSE(profiles[0].process_while_speaking);
    EXPECT_FALSE(profiles[1].context.selected_text);
    EXPECT_TRUE(profiles[1].process_while_speaking);
    for (const auto& p : profiles) {
        EXPECT_TRUE(p.fast_processing);
        EXPECT_EQ(p.revision, 1u);
        EXPECT_EQ(p.polish_check, cleanup::modes::PolishCheck::balanced);
        EXPECT_TRUE(store::validate_profile(p).has_value()) << p.id;
    }
}

TEST(ModeRecords, polish_check_is_left_out_only_when_balanced) {
    auto profile = profile_of(ModeKind::super);
    EXPECT_EQ(json_records::to_compact(profile).find("polish_check"), std::string::npos);
    profile.polish_check = cleanup::modes::PolishCheck::strict;
    EXPECT_NE(json_records::to_compact(profile).find(R"("polish_check":"strict")"), std::string::npos);
}

TEST(ModeRecords, processing_record_leaves_out_empty_members_and_reads_leniently) {
    ProcessingAttempt attempt;
    attempt.id = Uuid::random_v4();
    attempt.job_id = Uuid::random_v4();
    attempt.profile = profile_of(ModeKind::regular);
    attempt.state = cleanup::modes::AttemptSucceeded{"done"};
    const auto text = json_records::to_compact(attempt);
    EXPECT_EQ(text.find("diagnostics"), std::string::npos);
    EXPECT_EQ(text.find("glossary"), std::string::npos);
    EXPECT_EQ(text.find("request_digest"), std::string::npos);
    EXPECT_NE(text.find(R"("state":{"state":"succeeded","text":"done"})"), std::string::npos);

    // An undeclared member is skipped; the nested state may hold its tag anywhere.
    std::string extended = text;
    extended.insert(1, R"("later":{"x":1},)");
    const auto tag = extended.find(R"({"state":"succeeded","text":"done"})");
    extended.replace(tag, 35, R"({"text":"done","extra":2,"state":"succeeded"})");
    auto read = json_records::read_bytes<ProcessingAttempt>(extended);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, attempt);

    // A plain string where the state object belongs is unreadable.
    std::string flat = text;
    flat.replace(flat.find(R"({"state":"succeeded","text":"done"})"), 35, R"("succeeded")");
    EXPECT_FALSE(json_records::read_bytes<ProcessingAttempt>(flat).has_value());
}

// ---- reading -----------------------------------------------------------------------------------

class Settings : public ModeFixture {
protected:
    fs::path path() const { return modes->settings_path(); }
    api::Result<ModeSettings> load() { return run(store::shared_settings(*modes)); }
    api::Result<ModeSettings> save(ModeSettings settings) { return run(store::save_settings(*modes, std::move(settings))); }
};

TEST_F(Settings, missing_file_gives_builtins_and_writes_nothing) {
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, store::default_settings());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(fs::is_empty(modes->root));
}

TEST_F(Settings, a_file_that_is_not_mode_settings_is_set_aside_and_builtins_serve) {
    const std::string profile_with_extra =
        super_profile_json("x", R"(,"unknown":1)");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"bracket", "["},
        {"empty object", "{}"},
        {"extra top-level key", R"({"revision":1,"active":"regular","profiles":[],"extra":true})"},
        {"profile with undeclared key", settings_json(profile_with_extra)},
        {"negative revision", R"({"revision":-1,"active":"regular","profiles":[]})"},
        {"unknown kind", settings_json(std::string(R"({"id":"a","revision":1,"name":"A","kind":"mega","instructions":"","context":{}})"))},
        {"invalid UTF-8", "{\"revision\":1,\"active\":\"\xff\",\"profiles\":[]}"},
    };
    for (const auto& [name, content] : cases) {
        put_file(path(), content);
        fs::remove(fs::path(path()) += ".corrupt");
        logged.clear();
        auto loaded = load();
        ASSERT_TRUE(loaded.has_value()) << name;
        EXPECT_EQ(*loaded, store::default_settings()) << name;
        EXPECT_FALSE(fs::exists(path())) << name;
        EXPECT_EQ(file_content(fs::path(path()) += ".corrupt"), content) << name;
        EXPECT_EQ(logged.size(), 1u) << name;
    }
}

TEST_F(Settings, a_second_corrupt_copy_never_replaces_the_first) {
    put_file(path(), "first");
    ASSERT_TRUE(load().has_value());
    put_file(path(), "second");
    ASSERT_TRUE(load().has_value());
    EXPECT_EQ(file_content(fs::path(path()) += ".corrupt"), "first");
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(modes->root))
        copies += entry.path().extension() == ".corrupt" ? 1 : 0;
    EXPECT_EQ(copies, 2u);
}

TEST_F(Settings, an_unreadable_file_is_an_error_and_stays) {
    fs::create_directories(path());  // a folder where the file belongs: reading fails
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, api::ErrorCode::storage_failed);
    EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(Settings, missing_optional_members_take_their_defaults_and_a_repeated_key_its_last_value) {
    put_file(path(), R"({"revision":2,"active":"a","active":"b","profiles":[{"id":"b","revision":1,"name":"B","kind":"regular","instructions":"","context":{}}]})");
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->active, "b");
    const auto& p = loaded->profiles.at(0);
    EXPECT_FALSE(p.process_while_speaking);
    EXPECT_FALSE(p.fast_processing);
    EXPECT_EQ(p.formatting, cleanup::modes::Formatting{});
    EXPECT_EQ(p.polish_check, cleanup::modes::PolishCheck::balanced);
    EXPECT_FALSE(p.text_model.has_value());
}

TEST_F(Settings, the_former_super_text_is_upgraded_once) {
    const std::string former(store::former_super_instructions);
    struct Case {
        std::string name;
        std::string flags;
        bool upgraded;
        bool speaking;
        bool fast;
    };
    const std::vector<Case> cases = {
        {"neither flag", "", true, true, true},
        {"speaking present and false", R"(,"process_while_speaking":false)", true, false, true},
        {"both present and false", R"(,"process_while_speaking":false,"fast_processing":false)", true, false, false},
    };
    for (const auto& c : cases) {
        put_file(path(), settings_json(super_profile_json(former, c.flags)));
        auto loaded = load();
        ASSERT_TRUE(loaded.has_value()) << c.name;
        const auto& p = loaded->profiles.at(0);
        EXPECT_EQ(p.instructions, store::super_instructions) << c.name;
        EXPECT_EQ(p.process_while_speaking, c.speaking) << c.name;
        EXPECT_EQ(p.fast_processing, c.fast) << c.name;
        EXPECT_EQ(p.revision, 4u) << c.name;
        EXPECT_EQ(loaded->revision, 5u) << c.name;
        EXPECT_EQ(file_content(path()), json_records::to_compact(*loaded)) << c.name;
        // Nothing left to upgrade: the next read writes nothing.
        const auto before = fs::last_write_time(path());
        auto again = load();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *loaded) << c.name;
        EXPECT_EQ(fs::last_write_time(path()), before) << c.name;
    }
}

TEST_F(Settings, profiles_that_only_resemble_the_former_super_are_left_alone) {
    const std::string former(store::former_super_instructions);
    std::string regular_kind = super_profile_json(former, "");
    regular_kind.replace(regular_kind.find(R"("kind":"super")"), 14, R"("kind":"regular")");
    std::string other_id = super_profile_json(former, "");
    other_id.replace(other_id.find(R"("id":"super")"), 12, R"("id":"polish")");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"trailing space", settings_json(super_profile_json(former + " ", ""))},
        {"regular kind", settings_json(regular_kind)},
        {"other id", settings_json(other_id)},
    };
    for (const auto& [name, content] : cases) {
        put_file(path(), content);
        auto loaded = load();
        ASSERT_TRUE(loaded.has_value()) << name;
        EXPECT_EQ(loaded->revision, 4u) << name;
        EXPECT_EQ(loaded->profiles.at(0).revision, 3u) << name;
        EXPECT_EQ(file_content(path()), content) << name;
    }
}

TEST_F(Settings, an_upgrade_at_the_revision_limit_writes_nothing) {
    const std::string former(store::former_super_instructions);
    const auto content = settings_json(super_profile_json(former, "", 18'446'744'073'709'551'615ull));
    put_file(path(), content);
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, store::mode_revision_message);
    EXPECT_EQ(loaded.error().code, api::ErrorCode::invalid_request);
    EXPECT_EQ(file_content(path()), content);
}

// ---- saving ------------------------------------------------------------------------------------

TEST_F(Settings, first_save_of_the_builtins_raises_only_the_document_revision) {
    auto saved = save(store::default_settings());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->revision, 2u);
    for (const auto& p : saved->profiles) EXPECT_EQ(p.revision, 1u);
    EXPECT_EQ(file_content(path()), json_records::to_compact(*saved));
    // Unchanged again: profiles keep their revisions, the document's rises, the file is rewritten.
    auto again = save(*saved);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->revision, 3u);
    for (const auto& p : again->profiles) EXPECT_EQ(p.revision, 1u);
    EXPECT_EQ(file_content(path()), json_records::to_compact(*again));
}

TEST_F(Settings, save_sets_profile_revisions_by_what_changed) {
    auto first = save(store::default_settings());
    ASSERT_TRUE(first.has_value());
    auto edited = *first;
    edited.profiles[1].name = "Polish";           // changed: 1 -> 2
    ModeProfile added = profile_of(ModeKind::regular);
    added.id = "notes";
    added.revision = 7;                          // new: stored as 1
    edited.profiles.push_back(added);
    edited.profiles.erase(edited.profiles.begin() + 2);  // command is gone
    auto saved = save(edited);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->revision, 3u);
    ASSERT_EQ(saved->profiles.size(), 3u);
    EXPECT_EQ(saved->profiles[0].revision, 1u);
    EXPECT_EQ(saved->profiles[1].revision, 2u);
    EXPECT_EQ(saved->profiles[2].id, "notes");
    EXPECT_EQ(saved->profiles[2].revision, 1u);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, *saved);
}

TEST_F(Settings, refused_saves_write_nothing) {
    auto base = save(store::default_settings());
    ASSERT_TRUE(base.has_value());
    const auto before = file_content(path());

    struct Case {
        std::string name;
        std::function<void(ModeSettings&)> change;
        api::ErrorCode code;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"stale document revision", [](ModeSettings& s) { s.revision = 1; }, api::ErrorCode::idempotency_conflict,
         store::stale_settings_message},
        {"stale profile revision", [](ModeSettings& s) { s.profiles[1].revision = 5; }, api::ErrorCode::idempotency_conflict,
         store::stale_profile_message},
        {"no profiles", [](ModeSettings& s) { s.profiles.clear(); }, api::ErrorCode::invalid_request,
         store::profile_count_message},
        {"101 profiles",
         [](ModeSettings& s) {
             for (int i = 0; s.profiles.size() < 101; ++i) {
                 auto p = s.profiles[0];
                 p.id = "extra-" + std::to_string(i);
                 s.profiles.push_back(p);
             }
         },
         api::ErrorCode::invalid_request, store::profile_count_message},
        {"unknown active", [](ModeSettings& s) { s.active = "nobody"; }, api::ErrorCode::invalid_request,
         store::profile_count_message},
        {"duplicate id", [](ModeSettings& s) { s.profiles.push_back(s.profiles[0]); }, api::ErrorCode::invalid_request,
         store::duplicate_id_message},
        {"invalid duplicate reports validation first",
         [](ModeSettings& s) {
             auto p = s.profiles[0];
             p.name = " ";
             s.profiles.push_back(p);
         },
         api::ErrorCode::invalid_request, store::stable_profile_message},
    };
    for (const auto& c : cases) {
        auto settings = *base;
        c.change(settings);
        auto saved = save(settings);
        ASSERT_FALSE(saved.has_value()) << c.name;
        EXPECT_EQ(saved.error().code, c.code) << c.name;
        EXPECT_EQ(saved.error().message, c.message) << c.name;
        EXPECT_FALSE(saved.error().retryable) << c.name;
        EXPECT_EQ(file_content(path()), before) << c.name;
    }
}

TEST_F(Settings, revisions_at_their_limit_are_refused) {
    auto settings = store::default_settings();
    settings.revision = 18'446'744'073'709'551'615ull;
    settings.profiles[0].revision = 18'446'744'073'709'551'615ull;
    put_file(path(), json_records::to_compact(settings));
    auto changed = settings;
    changed.profiles[0].name = "Plain";
    auto saved = save(changed);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, store::mode_revision_message);
    auto unchanged = save(settings);
    ASSERT_FALSE(unchanged.has_value());
    EXPECT_EQ(unchanged.error().message, store::settings_revision_message);
}

TEST_F(Settings, a_read_waits_for_a_save_under_the_mode_lock) {
    auto saved = run([](store::ModeStore& s) -> rt::Task<std::pair<std::uint64_t, std::uint64_t>> {
        auto guard = co_await s.mode_lock.lock();
        auto executor = co_await asio::this_coro::executor;
        // Both wait for the lock this task holds; the save was asked first and goes first.
        auto save = asio::co_spawn(executor, store::save_settings(s, store::default_settings()), asio::use_awaitable);
        auto read = asio::co_spawn(executor, store::shared_settings(s), asio::use_awaitable);
        guard.unlock();
        auto a = co_await std::move(save);
        auto b = co_await std::move(read);
        co_return std::pair<std::uint64_t, std::uint64_t>{a->revision, b->revision};
    }(*modes));
    EXPECT_EQ(saved.first, 2u);
    EXPECT_EQ(saved.second, 2u);
}

// ---- profile rules -----------------------------------------------------------------------------

ModeProfile valid_super() {
    auto p = profile_of(ModeKind::super);
    p.text_model = providers::ModelSelection{providers::ProviderId::openai, "gpt-4o"};
    return p;
}

TEST(ProfileRules, each_rule_at_its_bounds) {
    using providers::ProviderId;
    const std::string g(store::stable_profile_message);
    struct Case {
        std::string name;
        std::function<void(ModeProfile&)> change;
        std::string message;  // empty: valid
    };
    const std::vector<Case> cases = {
        {"64-byte id", [](ModeProfile& p) { p.id = std::string(63, 'a') + "-"; }, ""},
        {"65-byte id", [](ModeProfile& p) { p.id = std::string(65, 'a'); }, g},
        {"empty id", [](ModeProfile& p) { p.id = ""; }, g},
        {"underscore id", [](ModeProfile& p) { p.id = "a_b"; }, g},
        {"non-ASCII id", [](ModeProfile& p) { p.id = "caf\xc3\xa9"; }, g},
        {"blank name", [](ModeProfile& p) { p.name = " \t\xe3\x80\x80"; }, g},
        {"160-byte name of fewer characters", [](ModeProfile& p) { p.name = std::string(80, ' ') + std::string(40, 'x') + std::string(20, 'y') + std::string(10, 'z') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"; }, ""},
        {"161-byte name", [](ModeProfile& p) { p.name = std::string(161, 'n'); }, g},
        {"revision 0", [](ModeProfile& p) { p.revision = 0; }, g},
        {"16384-byte instructions", [](ModeProfile& p) { p.instructions = std::string(16'384, 'i'); }, ""},
        {"16385-byte instructions", [](ModeProfile& p) { p.instructions = std::string(16'385, 'i'); }, g},
        {"NUL in instructions", [](ModeProfile& p) { p.instructions = std::string("a\0b", 3); }, g},
        {"80-byte shortcut", [](ModeProfile& p) { p.shortcut = std::string(80, '~'); }, ""},
        {"empty shortcut", [](ModeProfile& p) { p.shortcut = ""; }, g},
        {"81-byte shortcut", [](ModeProfile& p) { p.shortcut = std::string(81, 'k'); }, g},
        {"tab in shortcut", [](ModeProfile& p) { p.shortcut = "Ctrl+\t"; }, g},
        {"non-ASCII shortcut", [](ModeProfile& p) { p.shortcut = "Ctrl+\xc3\xa9"; }, g},
        {"bad id beats bad wait", [](ModeProfile& p) { p.id = "_"; p.polish_timeout_ms = 1; }, g},
        {"blank super instructions", [](ModeProfile& p) { p.instructions = "\n  "; }, std::string(store::super_command_message)},
        {"unsupported text model", [](ModeProfile& p) { p.text_model->model = "bad model"; }, "Choose a supported text-processing model."},
        {"local fallback", [](ModeProfile& p) { p.fallback_model = providers::ModelSelection{ProviderId::local, "qwen"}; }, std::string(store::local_fallback_message)},
        {"cloud fallback", [](ModeProfile& p) { p.fallback_model = providers::ModelSelection{ProviderId::gemini, "flash"}; }, ""},
        {"fallback equal to the model", [](ModeProfile& p) { p.fallback_model = p.text_model; }, std::string(store::same_fallback_message)},
        {"polish wait 999", [](ModeProfile& p) { p.polish_timeout_ms = 999; }, std::string(store::polish_wait_message)},
        {"polish wait 1000", [](ModeProfile& p) { p.polish_timeout_ms = 1000; }, ""},
        {"polish wait 30000", [](ModeProfile& p) { p.polish_timeout_ms = 30'000; }, ""},
        {"polish wait 30001", [](ModeProfile& p) { p.polish_timeout_ms = 30'001; }, std::string(store::polish_wait_message)},
        {"fallback wait 249 without fallback", [](ModeProfile& p) { p.fallback_after_ms = 249; }, std::string(store::fallback_wait_message)},
        {"fallback wait 250", [](ModeProfile& p) { p.fallback_after_ms = 250; }, ""},
        {"fallback wait 15000", [](ModeProfile& p) { p.fallback_after_ms = 15'000; }, ""},
        {"fallback wait 15001", [](ModeProfile& p) { p.fallback_after_ms = 15'001; }, std::string(store::fallback_wait_message)},
    };
    for (const auto& c : cases) {
        auto profile = valid_super();
        c.change(profile);
        auto checked = store::validate_profile(profile);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << (checked ? "" : checked.error().message);
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error().message, c.message) << c.name;
    }
}

TEST(ProfileRules, regular_modes_may_have_blank_instructions_but_never_a_nul) {
    auto p = profile_of(ModeKind::regular);
    p.instructions = "\n  ";
    EXPECT_TRUE(store::validate_profile(p).has_value());
    p.instructions = std::string("\0", 1);
    EXPECT_FALSE(store::validate_profile(p).has_value());
}

TEST(ProfileRules, prompt_versions) {
    cleanup::modes::PromptVersion version{"v1", "First", "Say it well.", {}, false, 1};
    auto with = [&](std::vector<cleanup::modes::PromptVersion> versions) {
        auto p = valid_super();
        p.prompt_versions = std::move(versions);
        return store::validate_profile(p);
    };
    EXPECT_TRUE(with({version}).has_value());
    auto eleven = std::vector<cleanup::modes::PromptVersion>(11, version);
    eleven[0].id = "_";  // the count is refused before any version is looked at
    EXPECT_EQ(with(eleven).error().message, store::prompt_count_message);
    EXPECT_EQ(with({version, version}).error().message, store::prompt_version_message);
    auto long_name = version;
    long_name.name = std::string(81, 'n');
    EXPECT_EQ(with({long_name}).error().message, store::prompt_version_message);
    auto blank = version;
    blank.instructions = " ";
    EXPECT_EQ(with({blank}).error().message, store::prompt_version_message);
}

TEST(ProfileRules, a_selection_check_error_is_answered_unchanged) {
    auto refused = api::ApiError::make(api::ErrorCode::unsupported_capability, "refused here", false);
    auto p = valid_super();
    p.fallback_model = providers::ModelSelection{providers::ProviderId::local, "qwen"};
    auto check = [&](const providers::ModelSelection& s) -> api::Result<void> {
        if (s.provider == providers::ProviderId::local) return base::fail(refused);
        return {};
    };
    EXPECT_EQ(store::validate_profile(p, check).error(), refused);
}

TEST(ContextPolicy, cases) {
    using cleanup::modes::ContextSnapshot;
    const std::string k64(65'536 - 2, 'c');
    struct Case {
        std::string name;
        ModeKind kind;
        cleanup::modes::ContextPolicy policy;
        ContextSnapshot captured;
        std::string message;
        ContextSnapshot expected;
    };
    const std::vector<Case> cases = {
        {"regular with 1 MB", ModeKind::regular, {true, true, true}, {"", "", std::string(1'000'000, 'x')}, "", {}},
        {"super over 64 KiB through an unsent clipboard", ModeKind::super, {true, false, false},
         {"app", "", std::string(70'000, 'x')}, std::string(store::context_size_message), {}},
        {"super at exactly 64 KiB", ModeKind::super, {true, false, false}, {"ap", "", k64}, "", {"ap", "", ""}},
        {"command with a blank selection", ModeKind::command, {false, true, false}, {"", " \n", ""},
         std::string(store::command_target_message), {}},
        {"command that may not send the selection", ModeKind::command, {true, false, true}, {"a", "text", "c"},
         std::string(store::command_target_message), {}},
        {"command with a selection", ModeKind::command, {false, true, false}, {"a", "text", "c"}, "", {"", "text", ""}},
    };
    for (const auto& c : cases) {
        auto p = profile_of(c.kind);
        p.context = c.policy;
        auto allowed = store::apply_context_policy(p, c.captured);
        if (c.message.empty()) {
            ASSERT_TRUE(allowed.has_value()) << c.name;
            EXPECT_EQ(*allowed, c.expected) << c.name;
        } else {
            ASSERT_FALSE(allowed.has_value()) << c.name;
            EXPECT_EQ(allowed.error().message, c.message) << c.name;
        }
    }
}

// ---- sealing and the delivery explanation -------------------------------------------------------

TEST(Sealing, digest_covers_the_request_in_its_member_order) {
    ProcessRequest request;
    request.operation_id = *base::uuid_from_text("00000000-0000-4000-8000-000000000001");
    request.profile_id = "super";
    request.profile_revision = 2;
    request.context = {"a", "b", "c"};
    EXPECT_EQ(json_records::to_compact(request),
              R"({"operation_id":"00000000-0000-4000-8000-000000000001","profile_id":"super","profile_revision":2,"context":{"application":"a","selected_text":"b","clipboard":"c"}})");
    auto digest = cleanup::modes::captured::request_digest(request);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, "4bff047d205b7b10c6eb5cf866304c65bf06bb8b5d8924582ba1cffdf84eec9f");
    EXPECT_EQ(digest->size(), 64u);
}

TEST(Sealing, only_final_records_are_sealed) {
    ProcessingAttempt attempt;
    attempt.request.context = {"a", "b", "c"};
    attempt.state = cleanup::modes::AttemptPending{};
    ASSERT_TRUE(cleanup::modes::captured::seal_request(attempt).has_value());
    EXPECT_FALSE(attempt.request_digest.has_value());
    EXPECT_EQ(attempt.request.context.clipboard, "c");
    attempt.state = cleanup::modes::AttemptSucceeded{"t"};
    const auto expected = cleanup::modes::captured::request_digest(attempt.request);
    ASSERT_TRUE(cleanup::modes::captured::seal_request(attempt).has_value());
    EXPECT_EQ(attempt.request_digest, *expected);
    EXPECT_EQ(attempt.request.context, cleanup::modes::ContextSnapshot{});
    // A second seal keeps the digest of the unsealed request.
    ASSERT_TRUE(cleanup::modes::captured::seal_request(attempt).has_value());
    EXPECT_EQ(attempt.request_digest, *expected);
}

TEST(Sealing, polish_failure_messages) {
    using api::ErrorCode;
    struct Case {
        bool original_used;
        std::optional<ErrorCode> reason;
        std::uint32_t sentences;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {true, ErrorCode::invalid_provider_response, 3,
         "Velloran Sorvane's check refused the model's answer, so your original was used."},
        {true, ErrorCode::interrupted, 0, "Polishing was interrupted, so your original was used."},
        {true, ErrorCode::storage_failed, 0, "The polishing model could not answer, so your original was used."},
        {true, std::nullopt, 0, "The polishing model could not answer, so your original was used."},
        {true, ErrorCode::authentication_failed, 0, "The polishing provider rejected your key, so your original was used."},
        {false, std::nullopt, 0, std::nullopt},
        {false, std::nullopt, 1, "Polished, except 1 sentence Velloran Sorvane's check refused; it stays as you said it."},
        {false, std::nullopt, 2, "Polished, except 2 sentences Velloran Sorvane's check refused; they stay as you said them."},
    };
    for (const auto& c : cases) {
        cleanup::modes::Diagnostics d;
        d.original_used = c.original_used;
        d.original_reason = c.reason;
        d.original_sentences = c.sentences;
        EXPECT_EQ(cleanup::modes::captured::polish_failure_message(d), c.expected);
    }
}

TEST(ProfileReadiness, regular_is_ready_others_need_a_configured_text_model) {
    using providers::ModelSelection;
    using providers::ProviderId;
    const ModelSelection cloud{ProviderId::openai, "gpt-4o"};
    const ModelSelection other{ProviderId::gemini, "flash"};
    auto regular = with_model(profile_of(ModeKind::regular));
    regular.text_model = ModelSelection{ProviderId::grok, "unlisted"};
    auto keyless = profile_of(ModeKind::super);
    keyless.text_model = cloud;
    auto unlisted = profile_of(ModeKind::command);
    unlisted.text_model = ModelSelection{ProviderId::openai, "gpt-unknown"};
    unlisted.fallback_model = other;  // a configured fallback does not count
    auto bare = profile_of(ModeKind::super);
    const std::vector<ModeProfile> profiles{regular, keyless, unlisted, bare};
    EXPECT_EQ(cleanup::modes::profile_readiness(profiles, {{cloud, false}, {other, true}}),
              (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(cleanup::modes::profile_readiness(profiles, {{cloud, true}, {other, true}}),
              (std::vector<bool>{true, true, false, false}));
}

// ---- fixed identifiers of the synchronised settings ------------------------------------------------

TEST(FixedIds, each_key_has_its_identifier_and_back) {
    EXPECT_EQ(account_sync::builtin_id(0).to_string(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(account_sync::builtin_id(8).to_string(), "00000000-0000-4000-8000-000000000009");
    for (std::uint8_t k = 0; k < account_sync::setting_key_count; ++k)
        EXPECT_EQ(account_sync::builtin_id_index(account_sync::builtin_id(k)), k);
    for (const auto* text : {"00000000-0000-4000-8000-000000000000", "00000000-0000-4000-8000-00000000000a",
                             "00000000-0000-5000-8000-000000000001", "00000000-0000-4000-8000-010000000001"})
        EXPECT_FALSE(account_sync::builtin_id_index(*base::uuid_from_text(text)).has_value()) << text;
}

}  // namespace
}  // namespace modes_test
