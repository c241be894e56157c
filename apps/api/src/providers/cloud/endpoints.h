#pragma once
// The cloud providers' base addresses and the certificates they are trusted by, read from the
// environment once per reader call:
//   TAMBLE_OPENAI_BASE_URL, TAMBLE_GEMINI_BASE_URL, TAMBLE_XAI_BASE_URL, TAMBLE_OPENROUTER_BASE_URL
//   (each replaces its default in desktop_settings::CloudEndpoints) and TAMBLE_TLS_CA_FILE (a PEM
//   bundle trusted instead of the system's certificates).
// A set variable replaces its default as it is, good or bad: a bad base address never falls back
// to the public service, it leaves that provider without a client.
#include "desktop_settings/endpoints.h"
#include "limits/setting.h"
#include "providers/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace providers::cloud::endpoints {

inline constexpr std::string_view openai_variable = "TAMBLE_OPENAI_BASE_URL";
inline constexpr std::string_view gemini_variable = "TAMBLE_GEMINI_BASE_URL";
inline constexpr std::string_view xai_variable = "TAMBLE_XAI_BASE_URL";
inline constexpr std::string_view openrouter_variable = "TAMBLE_OPENROUTER_BASE_URL";
inline constexpr std::string_view ca_file_variable = "TAMBLE_TLS_CA_FILE";

// What a cloud request answers when its provider has no usable client.
inline constexpr std::string_view client_unavailable_message = "Cloud HTTP client could not initialize.";

desktop_settings::CloudEndpoints read(const limits::setting::Environment& env = limits::setting::process_environment());

// The provider's base address as configured; nothing for local.
std::optional<std::string> base_for(const desktop_settings::CloudEndpoints& endpoints, ProviderId provider);

// An https address, or http to a loopback host (localhost, 127.0.0.0/8, [::1]); visible ASCII,
// a host with an optional port, no user info, query or fragment, and no trailing "/".
bool usable_base(std::string_view url);

// None (the system's certificates), or an absolute path naming a regular file. Blocking (a stat).
bool usable_ca_file(const std::optional<std::string>& file);

// What one provider's client is built from, when both its address and the trust setting are usable.
struct Connection {
    std::string base_url;
    std::optional<std::string> ca_file;

    bool operator==(const Connection&) const = default;
};

// Blocking (usable_ca_file). Nothing for local or an unusable setting.
std::optional<Connection> connection(const desktop_settings::CloudEndpoints& endpoints, ProviderId provider);

}  // namespace providers::cloud::endpoints
