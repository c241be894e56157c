// The dictionary's two forms: their limits at the bounds, the identity rules, the JSON form that
// the version tag is computed over, and the conversions between the forms.
#include "vocabulary/records.h"

#include "json_records/records.h"
#include "vocabulary/storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using vocabulary::CorrectionEntry;
using vocabulary::HintEntry;
using vocabulary::SnippetEntry;
using vocabulary::Vocabulary;
using vocabulary::VocabularyDocument;

base::Uuid id_of(std::string_view text) { return *base::uuid_from_text(text); }

std::vector<std::string> repeated(std::size_t count, const std::string& value) {
    return std::vector<std::string>(count, value);
}

// Full 8192-byte hints, then one whose length brings the compact JSON of `make(hints)` to exactly
// `target` bytes.
template <class Make>
auto sized_to(std::size_t target, Make make) {
    std::vector<std::string> hints = repeated(31, std::string(8192, 'a'));
    hints.push_back("b");
    const std::size_t with_one = json_records::to_compact(make(hints)).size();
    hints.back() = std::string(1 + target - with_one, 'b');
    auto made = make(hints);
    EXPECT_EQ(json_records::to_compact(made).size(), target);
    return made;
}

Vocabulary plain_with_hints(const std::vector<std::string>& hints) { return Vocabulary{hints, {}, {}}; }

VocabularyDocument document_with_hints(const std::vector<std::string>& hints) {
    VocabularyDocument document;
    std::uint8_t n = 0;
    for (const auto& text : hints) {
        base::Uuid id = base::Uuid::random_v4();
        id.bytes[15] = ++n;
        document.hints.push_back({id, text, true});
    }
    return document;
}

TEST(VocabularyLimits, each_limit_holds_at_its_bound_and_fails_one_past_it) {
    const std::string max_value(8192, 'x');
    struct Case {
        std::string name;
        Vocabulary vocabulary;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"200 hints", {repeated(200, "h"), {}, {}}, true},
        {"201 hints", {repeated(201, "h"), {}, {}}, false},
        {"201 corrections", {{}, std::vector<vocabulary::Correction>(201, {"a", "b"}), {}}, false},
        {"201 snippets", {{}, {}, std::vector<vocabulary::Snippet>(201, {"a", "b"})}, false},
        {"8192 bytes", {{max_value}, {}, {}}, true},
        {"8193 bytes by a trailing space", {{max_value + " "}, {}, {}}, false},
        {"8192 bytes ending in a two-byte letter", {{std::string(8190, 'x') + "\u00e9"}, {}, {}}, true},
        {"8193 bytes by a two-byte letter", {{std::string(8191, 'x') + "\u00e9"}, {}, {}}, false},
        {"spaces only", {{"   "}, {}, {}}, false},
        {"tab and line breaks only", {{"\t\r\n\v\f"}, {}, {}}, false},
        {"no-break space only", {{"\u00a0"}, {}, {}}, false},
        {"ideographic space only", {{"\u3000 \u3000"}, {}, {}}, false},
        {"line separator and next line only", {{"\u2028\u0085"}, {}, {}}, false},
        {"empty value", {{""}, {}, {}}, false},
        {"space inside", {{"New York"}, {}, {}}, true},
        {"white space around a word", {{"\u3000word\u00a0"}, {}, {}}, true},
        {"NUL inside", {{std::string("a\0b", 3)}, {}, {}}, false},
        {"NUL after white space", {{std::string(" \0", 2)}, {}, {}}, false},
        {"other control character", {{"\x01"}, {}, {}}, true},
        {"zero-width space is no white space", {{"\u200b"}, {}, {}}, true},
        {"blank correction target", {{}, {{"teh", " "}}, {}}, false},
        {"blank correction source", {{}, {{"\u3000", "the"}}, {}}, false},
        {"blank snippet phrase", {{}, {}, {{"", "text"}}}, false},
        {"oversized snippet text", {{}, {}, {{"sig", max_value + "x"}}}, false},
        {"compact JSON of 262144 bytes", sized_to(262'144, plain_with_hints), true},
        {"compact JSON of 262145 bytes", sized_to(262'145, plain_with_hints), false},
    };
    for (const auto& c : cases) {
        const auto result = c.vocabulary.validate();
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        if (!result) { EXPECT_EQ(result.error(), vocabulary::limits_error()) << c.name; }
    }
    EXPECT_EQ(vocabulary::limits_error().message,
              "Use nonblank entries without NUL characters, at most 200 per category, 8192 UTF-8 bytes per value and 256 "
              "KiB total.");
    EXPECT_FALSE(vocabulary::limits_error().retryable);
}

TEST(VocabularyLimits, a_document_checks_disabled_entries_identities_and_its_own_size) {
    const auto doubled = id_of("6f1c2a9e-3b7d-4c2e-9a1f-0d8e7b6c5a43");
    auto document = [](std::function<void(VocabularyDocument&)> change) {
        VocabularyDocument d;
        d.hints = {{std::nullopt, "Kubernetes", true}};
        change(d);
        return d;
    };
    struct Case {
        std::string name;
        VocabularyDocument document;
        std::optional<std::string_view> error;  // the message, none when valid
    };
    const std::vector<Case> cases = {
        {"plain entries without identities", document([](auto&) {}), std::nullopt},
        {"201 disabled hints",
         document([](auto& d) { d.hints.assign(201, HintEntry{std::nullopt, "h", false}); }), vocabulary::limits_message},
        {"a disabled blank correction",
         document([](auto& d) { d.corrections = {{std::nullopt, "teh", "\u3000", false}}; }), vocabulary::limits_message},
        {"one identity on a hint and a snippet",
         document([&](auto& d) {
             d.hints[0].id = doubled;
             d.snippets = {{doubled, "sig", "Best", true}};
         }),
         vocabulary::identity_message},
        {"one identity on two corrections",
         document([&](auto& d) { d.corrections = {{doubled, "a", "b", true}, {doubled, "c", "d", false}}; }),
         vocabulary::identity_message},
        {"distinct identities",
         document([&](auto& d) {
             d.hints[0].id = doubled;
             d.snippets = {{base::Uuid::random_v4(), "sig", "Best", true}};
         }),
         std::nullopt},
        {"reserved identity",
         document([](auto& d) { d.hints[0].id = id_of("00000000-0000-4000-8000-000000000000"); }),
         vocabulary::identity_message},
        {"reserved identity, any last digits",
         document([](auto& d) { d.hints[0].id = id_of("00000000-0000-4000-8000-abcdef012345"); }),
         vocabulary::identity_message},
        {"fourth group 9000 is not reserved",
         document([](auto& d) { d.hints[0].id = id_of("00000000-0000-4000-9000-000000000001"); }), std::nullopt},
        {"the limits come before the identities",
         document([&](auto& d) {
             d.hints = {{doubled, "a", true}, {doubled, " ", true}};
         }),
         vocabulary::limits_message},
        {"document of 262144 bytes with identities", sized_to(262'144, document_with_hints), std::nullopt},
        {"document of 262145 bytes with identities", sized_to(262'145, document_with_hints), vocabulary::limits_message},
    };
    for (const auto& c : cases) {
        const auto result = c.document.validate_identities();
        ASSERT_EQ(result.has_value(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(result.error().message, *c.error) << c.name;
            EXPECT_EQ(result.error().code, api::ErrorCode::invalid_request) << c.name;
            EXPECT_FALSE(result.error().retryable) << c.name;
        }
    }
    // The identities and switches are what push the last document over: its texts alone fit.
    const auto over = sized_to(262'145, document_with_hints);
    Vocabulary texts;
    for (const auto& hint : over.hints) texts.hints.push_back(hint.text);
    EXPECT_TRUE(texts.validate());
}

// The version tag hashes exactly this text: key order, `id` omission and escaping are frozen.
TEST(VocabularyJson, the_compact_form_and_its_tag_are_fixed) {
    VocabularyDocument document;
    document.hints = {{id_of("6F1C2A9E-3B7D-4C2E-9A1F-0D8E7B6C5A43"), "Kubernetes", true},
                      {std::nullopt, "k\u00fcbectl\t", false}};
    document.corrections = {{std::nullopt, "teh", "the", true}};
    document.snippets = {{id_of("1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d"), "my sig", "Best,\nA \"B\" \\ \x01", true}};
    const std::string golden =
        R"({"hints":[{"id":"6f1c2a9e-3b7d-4c2e-9a1f-0d8e7b6c5a43","text":"Kubernetes","enabled":true},)"
        "{\"text\":\"k\u00fcbectl\\t\",\"enabled\":false}],"
        R"("corrections":[{"from":"teh","to":"the","enabled":true}],)"
        R"("snippets":[{"id":"1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d","phrase":"my sig","text":"Best,\nA \"B\" \\ \u0001","enabled":true}]})";
    EXPECT_EQ(json_records::to_compact(document), golden);
    EXPECT_EQ(vocabulary::storage::version_tag(document),
              "\"v1-019fa8051462bfeab1802aed7e33f811f6dba2d5437a6a142ed4c0ba8a59ff4f\"");
    EXPECT_EQ(json_records::to_compact(VocabularyDocument{}), R"({"hints":[],"corrections":[],"snippets":[]})");
    EXPECT_EQ(vocabulary::storage::version_tag(VocabularyDocument{}),
              "\"v1-d2be77e4ff752eaf40de9a8e4810f7bcb00252ae013c8353a59c247388ea9237\"");
    EXPECT_EQ(json_records::to_compact(Vocabulary{}), R"({"hints":[],"corrections":[],"snippets":[]})");

    auto read_back = json_records::read_bytes<VocabularyDocument>(golden);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, document);
}

TEST(VocabularyJson, entries_read_as_their_descriptors_say) {
    struct Case {
        std::string name;
        std::string json;
        std::optional<std::string> written;  // the compact form read back; none when refused
    };
    const std::string tail = R"(],"corrections":[],"snippets":[]})";
    const std::vector<Case> cases = {
        {"null id is no identity", R"({"hints":[{"id":null,"text":"a","enabled":true})" + tail,
         R"({"hints":[{"text":"a","enabled":true})" + tail},
        {"array form with null id", R"({"hints":[[null,"a",false])" + tail, R"({"hints":[{"text":"a","enabled":false})" + tail},
        {"missing enabled", R"({"hints":[{"text":"a"})" + tail, std::nullopt},
        {"enabled as a string", R"({"hints":[{"text":"a","enabled":"true"})" + tail, std::nullopt},
        {"hint carrying from", R"({"hints":[{"text":"a","from":"b","enabled":true})" + tail, std::nullopt},
        {"id that is no UUID", R"({"hints":[{"id":"x","text":"a","enabled":true})" + tail, std::nullopt},
        {"id given twice", R"({"hints":[{"id":null,"id":null,"text":"a","enabled":true})" + tail, std::nullopt},
        {"bare string hint", R"({"hints":["a")" + tail, std::nullopt},
        {"missing corrections", R"({"hints":[],"snippets":[]})", std::nullopt},
        {"undeclared key", R"({"hints":[],"corrections":[],"snippets":[],"extra":1})", std::nullopt},
        {"snippet with a note",
         R"({"hints":[],"corrections":[],"snippets":[{"phrase":"p","text":"t","enabled":true,"note":1}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = json_records::read_bytes<VocabularyDocument>(c.json);
        ASSERT_EQ(read.has_value(), c.written.has_value()) << c.name;
        if (read) { EXPECT_EQ(json_records::to_compact(*read), *c.written) << c.name; }
    }
}

TEST(VocabularyJson, a_stored_file_may_hold_either_form) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<VocabularyDocument> document;
    };
    VocabularyDocument from_plain;
    from_plain.hints = {{std::nullopt, "Kubernetes", true}, {std::nullopt, "kubectl", true}};
    from_plain.corrections = {{std::nullopt, "teh", "the", true}};
    from_plain.snippets = {{std::nullopt, "my sig", "Best", true}};
    const std::vector<Case> cases = {
        {"document form", R"({"hints":[{"text":"a","enabled":false}],"corrections":[],"snippets":[]})",
         VocabularyDocument{{{std::nullopt, "a", false}}, {}, {}}},
        {"plain form",
         R"({"hints":["Kubernetes","kubectl"],"corrections":[{"from":"teh","to":"the"}],"snippets":[{"phrase":"my sig","text":"Best"}]})",
         from_plain},
        {"neither", R"({"hints":[{"text":"a"}],"corrections":[],"snippets":[]})", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"trailing characters", R"({"hints":[],"corrections":[],"snippets":[]} x)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vocabulary::storage::decode_document(c.bytes), c.document) << c.name;
}

TEST(VocabularyDocuments, conversions_keep_order_and_the_switches_decide_what_is_active) {
    VocabularyDocument document;
    document.hints = {{std::nullopt, "one", true}, {std::nullopt, "off", false}, {std::nullopt, "two", true}};
    document.corrections = {{std::nullopt, "a", "A", true}, {std::nullopt, "b", "B", false}, {std::nullopt, "c", "C", true}};
    document.snippets = {{std::nullopt, "sig", "Best", false}, {std::nullopt, "addr", "Street 1", true}};
    const Vocabulary active = vocabulary::collect_string_pieces(document);
    EXPECT_EQ(active.hints, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(active.corrections, (std::vector<vocabulary::Correction>{{"a", "A"}, {"c", "C"}}));
    EXPECT_EQ(active.snippets, (std::vector<vocabulary::Snippet>{{"addr", "Street 1"}}));

    const Vocabulary plain{{"x", "y"}, {{"teh", "the"}}, {{"sig", "Best"}}};
    const auto converted = VocabularyDocument::from_plain(plain);
    EXPECT_EQ(converted, (VocabularyDocument{{{std::nullopt, "x", true}, {std::nullopt, "y", true}},
                                             {{std::nullopt, "teh", "the", true}},
                                             {{std::nullopt, "sig", "Best", true}}}));
    EXPECT_EQ(vocabulary::collect_string_pieces(converted), plain);
}

TEST(VocabularyDocuments, missing_identities_are_drawn_and_present_ones_kept) {
    const auto kept = id_of("6f1c2a9e-3b7d-4c2e-9a1f-0d8e7b6c5a43");
    VocabularyDocument document;
    document.hints = {{kept, "a", true}, {std::nullopt, "b", true}};
    document.corrections = {{std::nullopt, "c", "d", false}};
    document.snippets = {{std::nullopt, "e", "f", true}};
    ASSERT_TRUE(vocabulary::assign_missing_ids(document));
    EXPECT_EQ(document.hints[0].id, kept);
    std::set<base::Uuid> ids;
    for (const auto* id : {&document.hints[0].id, &document.hints[1].id, &document.corrections[0].id, &document.snippets[0].id}) {
        ASSERT_TRUE(id->has_value());
        EXPECT_EQ((*id)->bytes[6] >> 4, 4);  // version 4
        EXPECT_FALSE(vocabulary::is_reserved_identity(**id));
        ids.insert(**id);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(document.validate_identities());

    const auto before = document;
    EXPECT_FALSE(vocabulary::assign_missing_ids(document));
    EXPECT_EQ(document, before);
}

}  // namespace

namespace {

TEST(VocabularyGlossary, the_first_spelling_of_a_term_wins_and_empty_lists_are_left_out) {
    const std::vector<vocabulary::Mishearing> learned = {{"cube control", "kubectl", std::nullopt},
                                                         {"roof", " RUTH ", std::string("names")}};
    EXPECT_EQ(vocabulary::unique_terms({"Dana", " dana ", "DANA", "", "Ruth"}, {}), (std::vector<std::string>{"Dana", "Ruth"}));
    const auto glossary = vocabulary::collect_unique_strings({"Ruth", "\u3000"}, learned);
    EXPECT_EQ(glossary.terms, (std::vector<std::string>{"Ruth", "kubectl"}));
    EXPECT_EQ(glossary.mishearings, learned);
    EXPECT_EQ(json_records::to_compact(vocabulary::Glossary{{"a"}, {}}), R"({"terms":["a"]})");
    EXPECT_EQ(json_records::to_compact(vocabulary::Glossary{}), "{}");
    EXPECT_EQ(json_records::to_compact(vocabulary::Glossary{{}, {{"x", "y", std::nullopt}}}),
              R"({"mishearings":[{"heard":"x","meant":"y"}]})");
    auto empty = json_records::read_bytes<vocabulary::Glossary>("[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, vocabulary::Glossary{});
    EXPECT_FALSE(json_records::read_bytes<vocabulary::Glossary>(R"({"terms":null})"));
}

TEST(VocabularyDocuments, removal_by_identity_or_text_keeps_the_others_in_order) {
    const auto gone = base::Uuid::random_v4();
    std::vector<CorrectionEntry> corrections = {
        {gone, "a", "b", true}, {std::nullopt, "c", "d", true}, {base::Uuid::random_v4(), "e", "f", false}, {gone, "g", "h", true}};
    vocabulary::remove_by_identity(corrections, gone);
    ASSERT_EQ(corrections.size(), 2u);
    EXPECT_EQ(corrections[0].from, "c");
    EXPECT_EQ(corrections[1].from, "e");
    std::vector<std::string> keys = {"term:a", "Term:a", "term:a", "term:b"};
    vocabulary::remove_text(keys, "term:a");
    EXPECT_EQ(keys, (std::vector<std::string>{"Term:a", "term:b"}));
}

}  // namespace
