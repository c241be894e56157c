#include "local_stt/settings.h"

#include <algorithm>
#include <charconv>
#include <variant>

namespace local_stt {
namespace {

using api::ApiError;
using api::ErrorCode;

// Valid UTF-8 text, as the URL and the model name must be.
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<Config> config_from_environment(const limits::setting::Environment& env) {
    auto url = env.get("TAMBLE_LOCAL_STT_URL");
    if (!url || !is_utf8(*url)) return std::nullopt;
    auto model = env.get("TAMBLE_LOCAL_STT_MODEL");
    if (!model || !is_utf8(*model)) return std::nullopt;
    auto model_path = env.get("TAMBLE_LOCAL_STT_MODEL_PATH");
    if (!model_path) return std::nullopt;
    Config config;
    config.url = *url;
    config.model = *model;
    config.model_path = *model_path;
    config.converter_path = env.get("TAMBLE_LOCAL_STT_FFMPEG").value_or(std::string(default_converter));
    if (auto t = env.get("TAMBLE_LOCAL_STT_TIMEOUT_SECONDS")) {
        auto seconds = is_utf8(*t) ? parse_unsigned(*t) : std::nullopt;
        if (!seconds || *seconds > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) return std::nullopt;
        config.timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
    }
    if (auto b = env.get("TAMBLE_LOCAL_STT_MAX_AUDIO_BYTES")) {
        auto bytes = is_utf8(*b) ? parse_unsigned(*b) : std::nullopt;
        if (!bytes) return std::nullopt;
        config.max_audio_bytes = *bytes;
    }
    return config;
}

ClientLimits client_limits(const limits::setting::Environment& env) {
    ClientLimits limits;
    if (auto t = env.get("TAMBLE_LOCAL_STT_TIMEOUT_SECONDS"))
        if (auto s = parse_unsigned(*t); s && *s != 0 && *s <= 1'000'000'000) limits.timeout = std::chrono::seconds(*s);
    if (auto b = env.get("TAMBLE_LOCAL_STT_MAX_AUDIO_BYTES"))
        if (auto n = parse_unsigned(*b); n && *n >= 1 && *n <= largest_max_audio_bytes) limits.max_audio_bytes = *n;
    return limits;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 as four decimal parts.
    int parts = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        const std::size_t dot = std::min(host.find('.', at), host.size());
        const std::string_view part = host.substr(at, dot - at);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
        if (parts == 0 && value != 127) return false;
        ++parts;
        at = dot + 1;
        if (dot == host.size()) break;
    }
    return parts == 4;
}

std::optional<Url> parse_url(std::string_view text) {
    Url url;
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    url.scheme = std::string(text.substr(0, colon));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!std::all_of(url.scheme.begin(), url.scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return std::nullopt;
    std::string_view rest = text.substr(colon + 3);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        url.has_query = true;
        rest = rest.substr(0, q);
    }
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const std::size_t c = info.find(':');
        url.user = std::string(info.substr(0, c));
        if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
        authority = authority.substr(at + 1);
        if (url.user.empty() && url.password.empty()) url.user = "@";  // an empty user info still counts
    }
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(0, close + 1));
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return std::nullopt;
        if (!authority.empty()) url.port = std::string(authority.substr(1));
    } else {
        const std::size_t c = authority.rfind(':');
        url.host = std::string(authority.substr(0, c));
        if (c != std::string_view::npos) url.port = std::string(authority.substr(c + 1));
    }
    if (!url.port.empty() &&
        (!std::all_of(url.port.begin(), url.port.end(), [](unsigned char c) { return std::isdigit(c); }) || url.port.size() > 5 ||
         std::stoul(url.port) > 65535))
        return std::nullopt;
    std::transform(url.host.begin(), url.host.end(), url.host.begin(), [](unsigned char c) { return std::tolower(c); });
    return url;
}

std::string with_path(std::string_view url, std::string_view path) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    return std::string(url.substr(0, slash)) + std::string(path);
}

base::Expected<void, std::string_view> validate(const Config& config) {
    const auto url = parse_url(config.url);
    const bool url_ok = url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() && url->user.empty() &&
                        url->password.empty() && !url->has_query && !url->has_fragment && url->path == "/inference" &&
                        // Plain http only to this machine; anything else must be https.
                        (url->scheme == "https" || is_loopback_host(url->host));
    const bool ok = url_ok && (config.model == "whisper-tiny" || config.model == "ivrit-turbo") &&
                    config.model_path.is_absolute() && config.converter_path.is_absolute() && config.timeout.count() != 0 &&
                    config.max_audio_bytes >= 1 && config.max_audio_bytes <= largest_max_audio_bytes;
    if (!ok) return base::fail(refusal_message);
    return {};
}

api::Result<void> check_request(const jobs::TranscriptionOptions& options, const Config& endpoint, bool managed) {
    if (options.selection.model != endpoint.model) {
        if (managed)
            return base::fail(ApiError::make(
                ErrorCode::provider_unavailable,
                "The selected local model is not loaded. Open transcription setup to load it, then retry the saved audio.", true));
        return base::fail(ApiError::make(ErrorCode::invalid_request, "Select the configured local model alias.", false));
    }
    const bool preserved = std::holds_alternative<providers::PreserveLanguage>(options.output_language);
    if (!preserved || (endpoint.model == "ivrit-turbo" && options.input_language != providers::InputLanguage::he))
        return base::fail(ApiError::make(ErrorCode::unsupported_capability,
                                         "This local model supports preservation only; ivrit-turbo requires Hebrew input.", false));
    return options.vocabulary.validate();
}

}  // namespace local_stt
