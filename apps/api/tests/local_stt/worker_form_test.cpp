// The speech worker's reading of the multipart form the engine sends: header parameters split only
// outside quoted strings, escaped bytes unescaped, and each part found by its own name.
#include "speech/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using speech_worker::header_parameter;

TEST(WorkerForm, HeaderParametersRespectQuotedStrings) {
    struct Case {
        std::string_view header;
        std::string_view name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"(form-data; name="file"; filename="a;b.wav")", "name", "file"},
        {R"(form-data; name="file"; filename="a;b.wav")", "filename", "a;b.wav"},
        // A file name may not stand in for the part's own name.
        {R"(form-data; filename="x;name=language"; name="file")", "name", "file"},
        {R"(form-data; filename="x; name=\"language\""; name="file")", "name", "file"},
        {R"(form-data; name="a\"b")", "name", "a\"b"},
        {R"(form-data; name="a\\"; filename="c.wav")", "name", "a\\"},
        {R"(form-data; name="a\\"; filename="c.wav")", "filename", "c.wav"},
        {R"(form-data; name="a\;b")", "name", "a;b"},
        {"form-data; name=plain", "name", "plain"},
        {"form-data;NAME = \"spaced\" ; filename=x", "name", "spaced"},
        {"form-data; name=\"\"", "name", ""},
        {R"(form-data; filename="n.wav")", "name", std::nullopt},
        {R"(form-data; name="unterminated)", "name", std::nullopt},
        {R"(form-data; name="file"x)", "name", std::nullopt},
        {"form-data", "name", std::nullopt},
        {R"(multipart/form-data; boundary="abc;def")", "boundary", "abc;def"},
        {"multipart/form-data; charset=utf-8; boundary=----x", "boundary", "----x"},
    };
    for (const auto& c : cases) EXPECT_EQ(header_parameter(c.header, c.name), c.expected) << c.header << " / " << c.name;
}

TEST(WorkerForm, PartsAreFoundByTheirOwnNameWhateverTheFileNameHolds) {
    speech_worker::Request request;
    request.headers["content-type"] = R"(multipart/form-data; boundary="b;1")";
    request.body =
        "--b;1\r\n"
        "Content-Disposition: form-data; filename=\"x;name=language\"; name=\"file\"\r\n"
        "Content-Type: audio/wav\r\n\r\n"
        "RIFF\r\n"
        "--b;1\r\n"
        "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
        "en\r\n"
        "--b;1--\r\n";
    const auto form = speech_worker::parse_multipart(request);
    ASSERT_TRUE(form.has_value());
    ASSERT_EQ(form->parts.size(), 2u);
    const auto* file = form->find("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->value, "RIFF");
    const auto* language = form->find("language");
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->value, "en");
}

}  // namespace
