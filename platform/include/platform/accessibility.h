#pragma once
// The focused field of another application, as the accessibility bus (AT-SPI) describes it: is it
// a password field, what text is selected in it, and has a paste arrived in it. Every question is
// answered on one thread of this facility's own; the asker waits a bounded time and an answer that
// comes later is dropped. Never ask from the GTK main thread: a query about one of our own windows
// needs that thread to answer it.
#include "base/result.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::accessibility {

// Longest selection read; a longer one comes back cut at this many characters.
inline constexpr std::size_t selection_limit = 65'537;
// Longest field text the paste observer accepts, before and after the paste.
inline constexpr std::size_t observed_text_limit = 65'536;

// One accessible object on the bus: the application's unique bus name and the object's path.
struct ElementId {
    std::string bus_name;
    std::string path;
    bool operator==(const ElementId&) const = default;
};

enum class FocusKind {
    no_accessible,       // the process has no application on the bus (xterm): its X11 checks decide
    no_focused_element,  // it has one, but nothing in it holds the focus
    field,               // a focused element that is not a password field
    password,            // a focused password field
};

struct Focus {
    FocusKind kind = FocusKind::no_accessible;
    ElementId element;  // empty unless kind is field or password
    bool terminal = false;  // the focused element's role is a terminal's
};

// The focused element's role as the paste keys need it: a terminal or not, or none when there is
// no focused element to ask (the window's class decides then).
[[nodiscard]] inline std::optional<bool> terminal_role(const Focus& focus) {
    if (focus.kind != FocusKind::field && focus.kind != FocusKind::password) return std::nullopt;
    return focus.terminal;
}

// Whether a delivery may go on as far as the focused element is concerned: a password field always
// refuses, an application without an accessible passes on its window checks alone.
[[nodiscard]] inline bool focus_allows_paste(const Focus& focus) { return focus.kind != FocusKind::password; }

enum class SelectionError {
    no_accessible,
    no_focused_element,
    password,       // never yields its content
    no_text,        // the focused element offers no text interface
    not_one_range,  // no selection, or several ranges
    unanswered,     // the accessibility thread did not answer in time, or the bus failed
};

struct SelectionRead {
    std::string text;  // UTF-8, at most selection_limit characters
    ElementId element;
    long start = 0;  // the range, in characters of the field's text
    long end = 0;
};

// What the paste observer remembers of the focused field before the paste.
struct Baseline {
    ElementId element;
    std::string expected;  // the text before the selection, the pasted text, the text after; LF line ends
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // The element that has the keyboard focus in the process `pid`. An error means no answer
    // within the wait (3 s): the check then refuses.
    virtual base::Expected<Focus, std::string> focused_element(pid_t pid) = 0;
    // The selected text of the focused element of `pid`: exactly one range.
    virtual base::Expected<SelectionRead, SelectionError> read_selection(pid_t pid) = 0;
    // Notes the focused text field of `pid` before `text` is pasted into it; none when the field
    // cannot be watched (password, no text, not one selection range, over the limit, already
    // showing the expected text) or no answer came within 0.9 s.
    virtual std::optional<Baseline> observe(pid_t pid, const std::string& text) = 0;
    // Whether the field of the baseline still has the focus and now shows the expected text; false
    // also when no answer came within 0.1 s.
    virtual bool arrived(pid_t pid, const Baseline& baseline) = 0;
};

// Turns every CR LF pair and every lone CR into LF.
[[nodiscard]] inline std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

// The accessibility bus of this session; its thread starts here and ends with the object. Defined
// in the AT-SPI platform target.
base::Expected<std::unique_ptr<Accessibility>, std::string> open_atspi();

}  // namespace platform::accessibility
