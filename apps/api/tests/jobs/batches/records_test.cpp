// The batch records as files and bodies hold them: stored records skip undeclared keys, the ones
// that arrive in bodies refuse them, and optional members are written as null.
#include "jobs/batches/records.h"
#include "json_records/records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace batches = jobs::batches;

constexpr const char* source = R"({"recording_id":"10000000-0000-4000-8000-00000000000a","job_id":null,"version_id":null})";

std::string request_text(const std::string& extra = "") {
    jobs::TranscriptionOptions options;
    options.selection = {providers::ProviderId::openai, "whisper-1"};
    return std::string(R"({"id":"30000000-0000-4000-8000-000000000001","sources":[)") + source +
           R"(],"operation":"cleanup","options":)" + json_records::to_compact(options) + R"(,"profile":null)" + extra + "}";
}

std::string version_text(const std::string& extra = "") {
    return std::string(R"({"id":"40000000-0000-4000-8000-000000000001","source":)") + source +
           R"(,"input_hash":"h","fingerprint":"f","raw_text":"r","text":"t","transcript":null,"reused_from":null,)"
           R"("created_at_ms":5)" + extra + "}";
}

std::string batch_text(const std::string& identity, const std::string& batch_extra = "",
                       const std::string& item_extra = "", const std::string& version_extra = "") {
    return std::string(R"({"id":"30000000-0000-4000-8000-000000000001","created_at_ms":1,"state":"planned","request":)") +
           request_text() + (identity.empty() ? "" : R"(,"execution_identity":)" + identity) + R"(,"items":[{"source":)" +
           source + R"(,"state":"succeeded","input_hash":"h","fingerprint":"f","reuse_available":false,"version":)" +
           version_text(version_extra) + item_extra + R"(}],"likely_paid_items":0,"paid_work":false,"provider_model":"p")" +
           batch_extra + "}";
}

TEST(BatchRecords, stored_records_skip_undeclared_keys_and_bodies_refuse_them) {
    const std::string nested = R"(,"later":{"list":[1,{"x":2}]})";
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    const std::vector<Case> batches_cases = {
        {"plain", batch_text("null"), true},
        {"extra in the batch", batch_text("null", nested), true},
        {"extra in an item", batch_text("null", "", nested), true},
        {"extra in a version", batch_text("null", "", "", nested), true},
        {"identity left out", batch_text(""), false},
    };
    for (const auto& c : batches_cases) {
        auto read = json_records::read_bytes<batches::Batch>(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + json_records::full_message(read.error()));
    }
    EXPECT_TRUE(json_records::read_bytes<batches::PlanRequest>(request_text()));
    EXPECT_FALSE(json_records::read_bytes<batches::PlanRequest>(request_text(R"(,"extra":1)")));
    EXPECT_FALSE(json_records::read_bytes<batches::Source>(
        R"({"recording_id":"10000000-0000-4000-8000-00000000000a","extra":1})"));
}

TEST(BatchRecords, optional_members_are_written_as_null_and_read_back) {
    auto read = json_records::read_bytes<batches::Batch>(batch_text(R"({"custom_models":[],"prompt_version":5})"));
    ASSERT_TRUE(read) << json_records::full_message(read.error());
    EXPECT_TRUE(read->execution_identity.is_object());
    EXPECT_EQ(json_records::to_compact(read->items[0].source), source);
    EXPECT_EQ(json_records::to_compact(*read->items[0].version), version_text());
    auto again = json_records::read_bytes<batches::Batch>(json_records::to_compact(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
    EXPECT_FALSE(read->request.profile.has_value());
}

}  // namespace
