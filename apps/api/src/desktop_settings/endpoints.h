#pragma once
// Where the cloud providers' public APIs are and which certificates they are trusted by: the
// credential check and the cloud clients read one record. providers::cloud::endpoints fills it from
// the environment; these are its defaults.
#include <optional>
#include <string>

namespace desktop_settings {

struct CloudEndpoints {
    std::string openai = "https://api.openai.com/v1";
    std::string gemini = "https://generativelanguage.googleapis.com/v1beta";
    std::string grok = "https://api.x.ai/v1";
    std::string openrouter = "https://openrouter.ai/api/v1";
    // A PEM bundle trusted instead of the system's certificates; none: the system's.
    std::optional<std::string> tls_ca_file;

    bool operator==(const CloudEndpoints&) const = default;
};

}  // namespace desktop_settings
