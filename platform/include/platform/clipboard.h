#pragma once
// The CLIPBOARD selection as the delivery needs it. X11 keeps no clipboard contents of its own, so
// one hidden window on a thread and X connection of its own owns whatever this program puts there
// (a dictation, or the user's content it restored) for the life of the process, serves every reader,
// and notes which process read a text form.
#include "base/result.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::clipboard {

// Every request goes to the owner thread; it must start on it within 500 ms.
enum class Error {
    busy,         // the owner thread did not take the request in time
    unavailable,  // there is no owner thread
    failed,       // the server refused (ownership not taken, a window gone)
};
inline constexpr std::string_view busy_message = "Clipboard is busy. Try again in a moment.";
inline constexpr std::string_view unavailable_message = "Clipboard owner unavailable.";
std::string_view message(Error error);

// Bytes that may hold a password: zeroed when they are dropped or replaced, never logged.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    std::size_t size() const { return bytes_.size(); }
    void wipe() noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

// Appends `size` bytes to a buffer that may hold a secret. When the buffer must grow, its old
// storage is wiped before it is freed, so no copy of the bytes is left behind in freed memory.
template <class Bytes>
void append_wiping(Bytes& into, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (into.capacity() - into.size() < size) {
        Bytes grown(into.get_allocator());
        grown.reserve(std::max(into.capacity() * 2, into.size() + size));
        grown.assign(into.begin(), into.end());
        if (!into.empty()) ::explicit_bzero(into.data(), into.size());
        into.swap(grown);
    }
    into.insert(into.end(), data, data + size);
}

// One form of the clipboard contents: the target name a reader asks for, the type name and item
// size (8, 16 or 32 bits) of the reply, and its bytes (32-bit items as 4 bytes each, host order).
struct Entry {
    std::string target;
    std::string type;
    std::uint8_t format = 8;
    SecretBytes data;
};

// What the clipboard held, in the owner's order of its targets; no entries means it was empty.
struct Snapshot {
    std::vector<Entry> entries;
    bool empty() const { return entries.empty(); }
};

// Why a snapshot could not be taken; the delivery then restores nothing.
enum class SnapshotFailure {
    conversion_failed,  // a target did not convert (refused, or no answer within its 500 ms)
    too_slow,           // the whole snapshot passed 2 s
    too_large,          // more than 16 MiB in all
    server_handle,      // a PIXMAP, DRAWABLE (or other server object) with no image/* form kept
    only_marker,        // nothing but the password-manager hint could be kept
    unavailable,        // the owner thread did not take the request (busy or gone)
};

// How the snapshot treats a target the owner offers.
enum class TargetClass {
    meta,    // about the selection, not contents (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS, ...)
    marker,  // the password-manager hint: kept, but not contents on its own
    keep,    // everything else that converts
};
TargetClass classify_target(std::string_view target);
// A reply type that names an object on the server, which dies with its owner.
bool is_server_handle(std::string_view type);
// Text forms: only reads of these count as reads of a dictation.
bool is_text_target(std::string_view target);

inline constexpr std::size_t snapshot_byte_limit = 16u * 1024 * 1024;
// The entries the owner's targets converted to, in its order, judged by the rules above.
base::Expected<Snapshot, SnapshotFailure> assemble_snapshot(std::vector<Entry> converted);

// The target name and value that ask clipboard managers to leave a dictation alone.
inline constexpr std::string_view private_hint_target = "x-kde-passwordManagerHint";
inline constexpr std::string_view private_hint_value = "secret";
// The forms a written text offers: UTF8_STRING, TEXT, text/plain;charset=utf-8, and STRING and
// text/plain when the text is ASCII; the private form adds the hint.
std::vector<Entry> text_entries(std::string_view text, bool private_form);

// The forms carry the password-manager hint saying "secret": the contents are private, and no
// clipboard manager is asked to keep them.
bool marks_private(const std::vector<Entry>& entries);

// Reading the clipboard's text for a dictation's context. Busy: the owner thread did not take the
// request, or the clipboard's owner did not answer, within 500 ms each.
enum class TextReadFailure { busy, too_large };
// The most UTF-16 units a read text may have (a final terminating NUL not counted).
inline constexpr std::size_t text_read_unit_limit = 65'536;
// Each UTF-16 unit takes at least one and at most three bytes of UTF-8 (an ill-formed byte becomes
// one U+FFFD), so a reply longer than this is over the limit whatever it holds.
inline constexpr std::size_t text_read_byte_limit = 3 * (text_read_unit_limit + 1);
// One UTF8_STRING reply as text: ill-formed UTF-8 becomes U+FFFD, the text ends before its first
// NUL; too large when the whole reply, without one final NUL, is over text_read_unit_limit units.
base::Expected<std::string, TextReadFailure> decode_clipboard_text(std::string_view bytes);
// The text of the given forms: empty when the password-manager hint says "secret" (a password
// manager's copy is never read) or no UTF8_STRING form is there.
base::Expected<std::string, TextReadFailure> text_of_entries(const std::vector<Entry>& entries);

// One read of a text form of the current contents.
struct Read {
    std::uint32_t pid = 0;  // the reader's process from X-Resource, 0 when the server cannot tell
    bool after_arm = false;  // made after arm()
    bool refused = false;    // the reader was in the refused list and got nothing
    bool manager = false;    // the reader owns CLIPBOARD_MANAGER: it keeps copies, it never pastes; never refused
    bool operator==(const Read&) const = default;
};

enum class RestoreStatus { restored, newer_copy_kept, unavailable, failed };

struct Written {
    std::uint32_t sequence = 0;  // the sequence just after this program took the clipboard
};
struct Restored {
    RestoreStatus status = RestoreStatus::unavailable;
    std::uint32_t sequence = 0;  // the sequence afterwards
};

enum class HandOver {
    saved,           // the clipboard manager took the contents (SAVE_TARGETS answered)
    nothing_to_save, // we do not own the clipboard, or it holds a private dictation
    no_manager,      // no CLIPBOARD_MANAGER owner: the contents end with the process
    refused,         // the manager answered with a refusal, or not within 3 s
};

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The contents now. While this program owns the clipboard they come from memory.
    virtual base::Expected<Snapshot, SnapshotFailure> snapshot() = 0;
    // Takes the clipboard with `text` (private: with the hint); a fresh read log begins.
    virtual base::Expected<Written, Error> write_text(std::string_view text, bool private_form) = 0;
    // The clipboard's UTF8_STRING text as text_of_entries reads it; empty when nobody owns it.
    virtual base::Expected<std::string, TextReadFailure> read_text() = 0;
    // Counts the owner changes of the clipboard seen by the owner thread; never 0.
    virtual base::Expected<std::uint32_t, Error> sequence() = 0;
    // Whether this program's window owns the clipboard (asked of the server).
    virtual base::Expected<bool, Error> owned() = 0;

    // Whether readers' processes can be told (the server has X-Resource); without it every read
    // has pid 0.
    virtual bool tracks_readers() = 0;
    // Readers whose later text reads are refused (they read earlier dictations before the target).
    virtual void track(std::vector<std::uint32_t> refused_pids) = 0;
    // From now on reads of the current contents count as reads of the paste.
    virtual void arm() = 0;
    // The text reads of the current contents, in order.
    virtual std::vector<Read> reads() = 0;

    // Puts `snapshot` back in one step on the owner thread, only if the sequence is still
    // `expected_sequence` (nonzero) and this program still owns the clipboard.
    virtual Restored restore(const Snapshot& snapshot, std::uint32_t expected_sequence) = 0;

    // Clipboard history: a CLIPBOARD_MANAGER has an owner.
    virtual bool history_enabled() = 0;
    // The manager's process read `text`, our current contents, within 1 s from the call.
    virtual bool history_contains(std::string_view text) = 0;
    // At quit: hands the contents to the clipboard manager (SAVE_TARGETS), never a private one.
    virtual HandOver hand_over() = 0;
};

// The owner of the CLIPBOARD selection of DISPLAY. Defined in the GTK platform target.
base::Expected<std::unique_ptr<Clipboard>, std::string> open_x11_clipboard();

}  // namespace platform::clipboard
