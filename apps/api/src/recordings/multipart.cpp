#include "recordings/multipart.h"

#include "http/text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace recordings::multipart {
namespace {

constexpr std::size_t max_padding_bytes = 1024;  // white space allowed after a delimiter
constexpr std::size_t compact_after = 65'536;

using ::http::trim_ows;

// RFC 2046 boundary characters; a space may not end the boundary.
bool valid_boundary(std::string_view boundary) {
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
    for (char c : boundary) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The value of parameter `name` (letter case ignored) of a header with parameters; the first wins.
struct Parameters {
    std::string_view head;  // before the first ";"
    std::optional<std::string> wanted;
};

Parameters find_parameter(std::string_view header, std::string_view name) {
    const auto pieces = ::http::split_parameters(header);
    Parameters found{trim_ows(pieces.front()), std::nullopt};
    for (std::size_t i = 1; i < pieces.size() && !found.wanted; ++i) {
        const auto equals = pieces[i].find('=');
        if (equals == std::string_view::npos) continue;
        if (!::http::ascii_iequals(trim_ows(pieces[i].substr(0, equals)), name)) continue;
        found.wanted = ::http::parameter_value(trim_ows(pieces[i].substr(equals + 1)));
    }
    return found;
}

Error malformed() { return Error{Error::Kind::malformed, std::nullopt}; }

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
    auto found = find_parameter(content_type, "boundary");
    if (!::http::ascii_iequals(found.head, "multipart/form-data")) return std::nullopt;
    if (!found.wanted || !valid_boundary(*found.wanted)) return std::nullopt;
    return found.wanted;
}

Reader::Reader(::http::Body body, std::string boundary)
    : body_(std::move(body)), delimiter_("\r\n--" + boundary), buffer_("\r\n") {
    // The leading line break lets a delimiter at the very start of the body be found like any other.
}

rt::Task<base::Expected<bool, Error>> Reader::fill() {
    for (;;) {
        ::http::Frame frame = co_await body_.next();
        if (auto* data = std::get_if<::http::Data>(&frame)) {
            if (data->bytes.empty()) continue;
            buffer_ += data->bytes;
            co_return true;
        }
        if (auto* error = std::get_if<::http::BodyError>(&frame)) co_return base::fail(Error{Error::Kind::body, *error});
        if (std::holds_alternative<::http::End>(frame)) {
            ended_ = true;
            co_return false;
        }
        // Trailers carry nothing the form needs.
    }
}

std::size_t Reader::find_delimiter() {
    const std::string_view view(buffer_);
    const std::size_t from = std::max(position_, searched_to_);
    const std::size_t at = view.find(delimiter_, from);
    if (at != std::string_view::npos) return at;
    // A delimiter can only begin in the last delimiter-length-minus-one bytes.
    if (buffer_.size() >= delimiter_.size()) searched_to_ = std::max(searched_to_, buffer_.size() - delimiter_.size() + 1);
    return std::string_view::npos;
}

void Reader::consume(std::size_t bytes) {
    position_ += bytes;
    if (position_ >= compact_after && position_ * 2 >= buffer_.size()) {
        buffer_.erase(0, position_);
        searched_to_ = searched_to_ > position_ ? searched_to_ - position_ : 0;
        position_ = 0;
    }
}

base::Expected<PartHeaders, Error> Reader::parse_headers(std::string_view block) const {
    PartHeaders headers;
    bool named = false;
    while (!block.empty()) {
        const auto end = block.find("\r\n");
        const auto line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (line.empty()) return base::fail(malformed());
        if (line.front() == ' ' || line.front() == '\t') continue;  // a folded line adds nothing we read
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return base::fail(malformed());
        if (named || !::http::ascii_iequals(trim_ows(line.substr(0, colon)), "content-disposition")) continue;
        named = true;
        auto disposition = find_parameter(trim_ows(line.substr(colon + 1)), "name");
        if (::http::ascii_iequals(disposition.head, "form-data")) headers.name = std::move(disposition.wanted);
    }
    return headers;
}

rt::Task<base::Expected<std::optional<PartHeaders>, Error>> Reader::next_part() {
    while (state_ == State::content) {
        auto skipped = co_await next_chunk(default_piece_bytes);
        if (!skipped) co_return base::fail(std::move(skipped.error()));
    }
    if (state_ == State::done) co_return std::nullopt;

    if (state_ == State::preamble) {
        for (;;) {
            const auto at = find_delimiter();
            if (at != std::string_view::npos) {
                consume(at - position_ + delimiter_.size());
                state_ = State::after_delimiter;
                break;
            }
            if (searched_to_ > position_) consume(searched_to_ - position_);
            auto filled = co_await fill();
            if (!filled) co_return base::fail(std::move(filled.error()));
            if (!*filled) co_return base::fail(malformed());
        }
    }

    if (state_ == State::after_delimiter) {
        std::size_t padding = 0;
        for (;;) {
            if (buffer_.size() - position_ < 2) {
                auto filled = co_await fill();
                if (!filled) co_return base::fail(std::move(filled.error()));
                if (!*filled) co_return base::fail(malformed());
                continue;
            }
            const std::string_view next(buffer_.data() + position_, 2);
            if (padding == 0 && next == "--") {
                consume(2);
                state_ = State::done;
                co_return std::nullopt;
            }
            if (next == "\r\n") {
                consume(2);
                state_ = State::headers;
                break;
            }
            if ((next[0] != ' ' && next[0] != '\t') || ++padding > max_padding_bytes) co_return base::fail(malformed());
            consume(1);
        }
    }

    // Part headers end at an empty line; a part may have none at all.
    for (;;) {
        const std::string_view view(buffer_);
        if (view.size() - position_ >= 2 && view.substr(position_, 2) == "\r\n") {
            consume(2);
            state_ = State::content;
            co_return PartHeaders{};
        }
        const auto end = view.find("\r\n\r\n", position_);
        if (end != std::string_view::npos) {
            if (end - position_ > max_part_headers_bytes) co_return base::fail(malformed());
            auto headers = parse_headers(view.substr(position_, end - position_));
            if (!headers) co_return base::fail(std::move(headers.error()));
            consume(end - position_ + 4);
            state_ = State::content;
            co_return std::move(*headers);
        }
        if (view.size() - position_ > max_part_headers_bytes + 4) co_return base::fail(malformed());
        auto filled = co_await fill();
        if (!filled) co_return base::fail(std::move(filled.error()));
        if (!*filled) co_return base::fail(malformed());
    }
}

rt::Task<base::Expected<std::optional<std::string>, Error>> Reader::next_chunk(std::size_t max_bytes) {
    if (state_ != State::content) co_return std::nullopt;
    if (max_bytes == 0) max_bytes = 1;
    for (;;) {
        const auto at = find_delimiter();
        const std::size_t safe_end = at != std::string_view::npos ? at : searched_to_;
        if (safe_end > position_) {
            const std::size_t n = std::min(safe_end - position_, max_bytes);
            std::string piece = buffer_.substr(position_, n);
            consume(n);
            co_return std::optional<std::string>(std::move(piece));
        }
        if (at != std::string_view::npos) {
            consume(delimiter_.size());
            state_ = State::after_delimiter;
            co_return std::nullopt;
        }
        auto filled = co_await fill();
        if (!filled) co_return base::fail(std::move(filled.error()));
        if (!*filled) co_return base::fail(malformed());
    }
}

}  // namespace recordings::multipart
