// The clipboard rules that need no display: which targets a snapshot keeps, and the forms of a
// written text.
#include "platform/clipboard.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::clipboard {
namespace {

constexpr std::array<std::string_view, 12> clipboard_meta_targets = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
    "LENGTH", "HOST_NAME", "USER", "CLIENT_WINDOW", "OWNER_OS",
};
constexpr std::array<std::string_view, 6> clipboard_handle_types = {
    "PIXMAP", "DRAWABLE", "BITMAP", "WINDOW", "COLORMAP", "CURSOR",
};
constexpr std::array<std::string_view, 7> clipboard_text_targets = {
    "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8", "text/plain;charset=UTF-8",
};

template <std::size_t N>
bool clipboard_listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string_view message(Error error) {
    switch (error) {
        case Error::busy: return busy_message;
        case Error::unavailable: return unavailable_message;
        case Error::failed: break;
    }
    return "Clipboard copy failed. The transcript is saved in history.";
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.wipe();
    }
    return *this;
}

void SecretBytes::wipe() noexcept {
    // explicit_bzero is not optimised away although the vector is cleared next.
    if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

TargetClass classify_target(std::string_view target) {
    if (clipboard_listed(clipboard_meta_targets, target)) return TargetClass::meta;
    if (target == private_hint_target) return TargetClass::marker;
    return TargetClass::keep;
}

bool is_server_handle(std::string_view type) { return clipboard_listed(clipboard_handle_types, type); }

bool is_text_target(std::string_view target) { return clipboard_listed(clipboard_text_targets, target); }

base::Expected<Snapshot, SnapshotFailure> assemble_snapshot(std::vector<Entry> converted) {
    Snapshot snapshot;
    bool handle_seen = false;
    bool image_kept = false;
    bool substance = false;
    std::size_t total = 0;
    for (auto& entry : converted) {
        switch (classify_target(entry.target)) {
            case TargetClass::meta: continue;
            case TargetClass::marker: break;
            case TargetClass::keep:
                // A pixmap id means nothing once its owner exits, so it is never saved.
                if (is_server_handle(entry.type)) {
                    handle_seen = true;
                    continue;
                }
                substance = true;
                if (entry.target.starts_with("image/")) image_kept = true;
                break;
        }
        total += entry.data.size();
        if (total > snapshot_byte_limit) return base::fail(SnapshotFailure::too_large);
        snapshot.entries.push_back(std::move(entry));
    }
    if (handle_seen && !image_kept) return base::fail(SnapshotFailure::server_handle);
    if (!snapshot.entries.empty() && !substance) return base::fail(SnapshotFailure::only_marker);
    return snapshot;
}

std::vector<Entry> text_entries(std::string_view text, bool private_form) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::vector<Entry> entries;
    auto add = [&](std::string target, std::string type) {
        entries.push_back(Entry{std::move(target), std::move(type), 8, SecretBytes(text)});
    };
    add("UTF8_STRING", "UTF8_STRING");
    add("text/plain;charset=utf-8", "text/plain;charset=utf-8");
    add("TEXT", "UTF8_STRING");
    // STRING is Latin-1; only ASCII reads the same in it.
    if (ascii) {
        add("STRING", "STRING");
        add("text/plain", "text/plain");
    }
    if (private_form)
        entries.push_back(Entry{std::string(private_hint_target), std::string(private_hint_target), 8,
                                SecretBytes(private_hint_value)});
    return entries;
}

}  // namespace platform::clipboard

namespace platform::clipboard {
namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there does not start one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, or cut short).
std::size_t clipboard_sequence_length(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (at + length > bytes.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

}  // namespace

base::Expected<std::string, TextReadFailure> decode_clipboard_text(std::string_view bytes) {
    if (bytes.size() > text_read_byte_limit) return base::fail(TextReadFailure::too_large);
    // A final NUL terminates the text; it is not counted.
    const std::size_t counted = !bytes.empty() && bytes.back() == '\0' ? bytes.size() - 1 : bytes.size();
    std::string text;
    std::size_t units = 0;
    bool ended = false;  // past the first NUL: still counted, no longer kept
    for (std::size_t at = 0; at < counted;) {
        const std::size_t length = clipboard_sequence_length(bytes, at);
        units += length == 4 ? 2 : 1;
        if (bytes[at] == '\0') ended = true;
        if (!ended) {
            if (length == 0) text += "\xEF\xBF\xBD";
            else text.append(bytes.substr(at, length));
        }
        at += length == 0 ? 1 : length;
    }
    if (units > text_read_unit_limit) {
        ::explicit_bzero(text.data(), text.size());
        return base::fail(TextReadFailure::too_large);
    }
    return text;
}

bool marks_private(const std::vector<Entry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const Entry& entry) {
        return entry.target == private_hint_target && entry.data.view() == private_hint_value;
    });
}

base::Expected<std::string, TextReadFailure> text_of_entries(const std::vector<Entry>& entries) {
    if (marks_private(entries)) return std::string();
    const Entry* text = nullptr;
    for (const auto& entry : entries) {
        if (!text && entry.target == "UTF8_STRING") text = &entry;
    }
    if (!text) return std::string();
    return decode_clipboard_text(text->data.view());
}

}  // namespace platform::clipboard
