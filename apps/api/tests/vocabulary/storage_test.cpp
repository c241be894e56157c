// vocabulary.json: where it lives, the first read that gives entries their identities, unusable
// files set aside, durable saves, and replacement only while the caller's tag still matches.
#include "vocabulary/storage.h"

#include "durable_writes.h"
#include "json_records/records.h"
#include "lib/data_changes.h"
#include "vocabulary_support.h"

#include <gtest/gtest.h>

#include <future>

namespace vocabulary_test {
namespace {

namespace storage = vocabulary::storage;
using vocabulary::VocabularyDocument;

VocabularyDocument one_hint(std::string text) {
    VocabularyDocument document;
    document.hints = {{std::nullopt, std::move(text), true}};
    return document;
}

std::size_t files_in(const std::filesystem::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

TEST(VocabularyLocation, the_first_rule_that_applies_names_the_file) {
    struct Case {
        std::string name;
        limits::setting::MapEnvironment env;
        std::optional<std::string> path;  // none: a configuration error
    };
    const std::vector<Case> cases = {
        {"explicit path wins", {{"TAMBLE_VOCABULARY_PATH", "/d/v.json"}, {"TAMBLE_DATA_DIR", "/data"}, {"HOME", "/h"}},
         "/d/v.json"},
        {"data folder", {{"TAMBLE_DATA_DIR", "/data"}, {"XDG_DATA_HOME", "/x"}}, "/data/vocabulary.json"},
        {"XDG data home", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/kasbon-tamble/vocabulary.json"},
        {"home", {{"HOME", "/h"}}, "/h/.local/share/kasbon-tamble/vocabulary.json"},
        {"relative XDG data home is passed over", {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}},
         "/h/.local/share/kasbon-tamble/vocabulary.json"},
        {"empty explicit path", {{"TAMBLE_VOCABULARY_PATH", ""}, {"TAMBLE_DATA_DIR", "/data"}}, std::nullopt},
        {"relative explicit path", {{"TAMBLE_VOCABULARY_PATH", "v.json"}}, std::nullopt},
        {"empty data folder", {{"TAMBLE_DATA_DIR", ""}, {"HOME", "/h"}}, std::nullopt},
        {"relative data folder", {{"TAMBLE_DATA_DIR", "data"}}, std::nullopt},
        {"nothing set: never the working directory", {}, std::nullopt},
        {"only a relative home", {{"HOME", "h"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = storage::vocabulary_path(c.env);
        ASSERT_EQ(path.has_value(), c.path.has_value()) << c.name;
        if (path) {
            EXPECT_EQ(path->string(), *c.path) << c.name;
        } else {
            EXPECT_EQ(path.error().code, api::ErrorCode::storage_failed) << c.name;
            EXPECT_FALSE(path.error().retryable) << c.name;
        }
    }
}

TEST_F(VocabularyStoreTest, an_unusable_location_answers_its_configuration_error_and_writes_nothing) {
    const auto bad = storage::vocabulary_path(limits::setting::MapEnvironment{{"TAMBLE_VOCABULARY_PATH", "v.json"}});
    auto handle = std::make_shared<storage::VocabularyFile>(bad);
    const auto read = run(storage::read(handle));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, storage::relative_path_message);
    const auto replaced = run(storage::replace(handle, one_hint("a"), std::nullopt));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, storage::relative_path_message);
    EXPECT_FALSE(std::filesystem::exists("v.json"));
}

TEST_F(VocabularyStoreTest, no_file_reads_as_the_empty_document_and_writes_nothing) {
    const auto read = run(storage::read(file()));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, VocabularyDocument{});
    EXPECT_EQ(storage::version_tag(*read), empty_document_tag);
    EXPECT_FALSE(std::filesystem::exists(path().parent_path()));
}

TEST_F(VocabularyStoreTest, the_plain_form_is_upgraded_once_and_keeps_its_identities) {
    plant(R"({"hints":["Kubernetes"],"corrections":[],"snippets":[]})");
    const auto first = run(storage::read(file()));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->hints.size(), 1u);
    EXPECT_EQ(first->hints[0].text, "Kubernetes");
    EXPECT_TRUE(first->hints[0].enabled);
    ASSERT_TRUE(first->hints[0].id);
    // Rewritten in document form, with the identity just drawn.
    EXPECT_EQ(file_content(path()), json_records::to_compact(*first));

    const auto inode = inode_of(path());
    const auto second = run(storage::read(file()));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(inode_of(path()), inode);
}

TEST_F(VocabularyStoreTest, identities_that_would_overflow_the_document_are_not_stored) {
    // 200 hints whose document fits only without identities.
    VocabularyDocument document;
    document.hints.assign(200, {std::nullopt, std::string(1250, 'h'), true});
    const auto bytes = json_records::to_compact(document);
    ASSERT_LE(bytes.size(), vocabulary::max_compact_bytes);
    ASSERT_GT(bytes.size() + 200 * 42, vocabulary::max_compact_bytes);
    plant(bytes);
    const auto inode = inode_of(path());
    const auto read = run(storage::read(file()));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, document);
    EXPECT_EQ(inode_of(path()), inode);
}

TEST_F(VocabularyStoreTest, unusable_content_is_set_aside_once_and_the_dictionary_starts_empty) {
    VocabularyDocument twice;
    const auto id = base::Uuid::random_v4();
    twice.hints = {{id, "a", true}};
    twice.snippets = {{id, "b", "c", true}};
    struct Case {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"262145 bytes", std::string(262'145, ' ')},
        {"invalid JSON", R"({"hints":[)"},
        {"undeclared key", R"({"hints":[],"corrections":[],"snippets":[],"notes":[]})"},
        {"one identity on two entries", json_records::to_compact(twice)},
        {"blank hint", R"({"hints":[" "],"corrections":[],"snippets":[]})"},
        {"not UTF-8", "{\"hints\":[\"\xff\"],\"corrections\":[],\"snippets\":[]}"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path().parent_path());
        plant(c.content);
        // A reader that writes nothing leaves the file where it is.
        const auto loaded = run(storage::load(path()));
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), vocabulary::storage_unavailable_error()) << c.name;
        EXPECT_EQ(file_content(path()), c.content) << c.name;

        testing::internal::CaptureStderr();
        const auto first = run(storage::read(file()));
        const auto second = run(storage::read(file()));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(first) << c.name;
        EXPECT_EQ(*first, VocabularyDocument{}) << c.name;
        ASSERT_TRUE(second) << c.name;
        EXPECT_EQ(*second, VocabularyDocument{}) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path())) << c.name;
        auto aside = path();
        aside += ".corrupt";
        EXPECT_EQ(file_content(aside), c.content) << c.name;
        const auto set_aside = log.find("Set aside");
        EXPECT_NE(set_aside, std::string::npos) << c.name << log;
        EXPECT_EQ(log.find("Set aside", set_aside + 1), std::string::npos) << c.name << log;
    }
}

TEST_F(VocabularyStoreTest, a_second_unusable_file_never_replaces_the_first_copy) {
    plant("first");
    ASSERT_TRUE(run(storage::read(file())));
    plant("second");
    // An unconditional replacement looks first too, so the bad file is kept rather than overwritten.
    ASSERT_TRUE(run(storage::replace(file(), one_hint("a"), std::nullopt)));
    auto first = path();
    first += ".corrupt";
    EXPECT_EQ(file_content(first), "first");
    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".corrupt") && name != "vocabulary.json.corrupt") {
            ++copies;
            EXPECT_EQ(file_content(entry.path()), "second");
        }
    }
    EXPECT_EQ(copies, 1u);
}

TEST_F(VocabularyStoreTest, a_file_that_cannot_be_read_is_left_alone) {
    // A folder where the file should be: neither readable nor content that could be set aside.
    std::filesystem::create_directories(path());
    const auto read = run(storage::read(file()));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), vocabulary::storage_unavailable_error());
    const auto read_tag = storage::version_tag(VocabularyDocument{});
    const auto conditional = run(storage::replace(file(), one_hint("a"), read_tag));
    ASSERT_FALSE(conditional);
    EXPECT_EQ(conditional.error(), vocabulary::storage_unavailable_error());
    EXPECT_TRUE(std::filesystem::is_directory(path()));
    EXPECT_EQ(files_in(path().parent_path()), 1u);
}

TEST_F(VocabularyStoreTest, a_replacement_holds_only_while_its_tag_matches) {
    const auto fresh = run(storage::read(file()));
    ASSERT_TRUE(fresh);
    const auto fresh_tag = storage::version_tag(*fresh);

    const std::uint64_t changes = lib::data_change_generation();
    platform::testing::StepLog log;
    auto saved = run(storage::replace(file(), one_hint("Kubernetes"), fresh_tag));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(std::holds_alternative<storage::Saved>(*saved));
    const auto& stored = std::get<storage::Saved>(*saved);
    EXPECT_TRUE(platform::testing::replaced_durably(log, path()));
    EXPECT_GT(lib::data_change_generation(), changes);
    // Identities drawn for the stored copy; the tag is that of what the file now holds.
    ASSERT_TRUE(stored.document.hints[0].id);
    EXPECT_EQ(file_content(path()), json_records::to_compact(stored.document));
    EXPECT_EQ(stored.tag, storage::version_tag(stored.document));
    EXPECT_NE(stored.tag, storage::version_tag(one_hint("Kubernetes")));
    // No temporary file stays beside it.
    EXPECT_EQ(files_in(path().parent_path()), 1u);

    const auto inode = inode_of(path());
    const auto stale = run(storage::replace(file(), one_hint("other"), fresh_tag));
    ASSERT_TRUE(stale);
    EXPECT_TRUE(std::holds_alternative<storage::Changed>(*stale));
    EXPECT_EQ(inode_of(path()), inode);

    const auto unconditional = run(storage::replace(file(), one_hint("other"), std::nullopt));
    ASSERT_TRUE(unconditional);
    EXPECT_TRUE(std::holds_alternative<storage::Saved>(*unconditional));
    EXPECT_EQ(run(storage::read(file()))->hints[0].text, "other");
}

TEST_F(VocabularyStoreTest, replacements_racing_with_one_tag_save_exactly_once) {
    const auto tag = storage::version_tag(*run(storage::read(file())));
    constexpr int racers = 8;
    std::vector<std::future<api::Result<storage::Replacement>>> started;
    for (int i = 0; i < racers; ++i)
        started.push_back(asio::co_spawn(runtime_.executor(),
                                         storage::replace(file(), one_hint("racer " + std::to_string(i)), tag),
                                         asio::use_future));
    int saved = 0, changed = 0;
    std::string winner;
    for (auto& future : started) {
        auto result = future.get();
        ASSERT_TRUE(result);
        if (auto* s = std::get_if<storage::Saved>(&*result)) {
            ++saved;
            winner = s->document.hints[0].text;
        } else {
            ++changed;
        }
    }
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(changed, racers - 1);
    EXPECT_EQ(run(storage::read(file()))->hints[0].text, winner);
}

TEST_F(VocabularyStoreTest, an_invalid_replacement_is_refused_before_anything_is_read_or_written) {
    plant("unusable");
    auto blank = one_hint("\u3000");
    const auto replaced = run(storage::replace(file(), blank, std::nullopt));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), vocabulary::limits_error());
    EXPECT_EQ(file_content(path()), "unusable");
}

}  // namespace
}  // namespace vocabulary_test
