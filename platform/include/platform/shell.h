#pragma once
// The webview shell: windows by label, each with one web view that shows a page of the program's
// own origin. The shell serves that origin through the resource handler of each window, carries
// the pages' command invocations to one handler and delivers events to the pages as evaluated
// script. Every call on Application and Window belongs to the main thread unless it says otherwise.
#include "base/result.h"
#include "platform/files.h"
#include "platform/main_loop.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::shell {

// The pages' own origin: the custom scheme with the local host name, no port.
inline constexpr std::string_view scheme = "sorvane";
inline constexpr std::string_view host = "localhost";
inline constexpr std::string_view origin = "sorvane://localhost";

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// One piece of a request body.
struct BodyChunk {
    enum class Kind : std::uint8_t { data, end, error };
    Kind kind = Kind::end;
    std::string bytes;  // the data, or the error's text
};

// A request body as the web view streams it. One read at a time.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // Asks for the next piece; `done` runs once, on the main thread. Callable from any thread.
    virtual void read(std::function<void(BodyChunk)> done) = 0;
};

// A request of a page to the pages' origin.
struct ResourceRequest {
    std::string window_label;
    std::string method;  // upper case as the page sent it
    std::string uri;     // absolute: scheme, host, path, query
    std::vector<Header> headers;
    std::shared_ptr<RequestBody> body;  // never null; an empty body ends at once
};

// An answer. A file body is read from its current position to its end while the page takes it, so
// its bytes are never held in memory.
struct ResourceResponse {
    int status = 200;
    std::vector<Header> headers;  // a "Content-Type" among them sets the content type
    std::variant<std::string, files::File> body;
};

// Hands one answer back. `respond` is callable once, from any thread; the answer reaches the web
// view on the main loop. Dropped without an answer, the request fails as a network error.
class Responder {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void finish(std::optional<ResourceResponse> response) = 0;
    };

    Responder() = default;
    explicit Responder(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept {
        if (this != &other) {
            drop();
            sink_ = std::move(other.sink_);
        }
        return *this;
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder() { drop(); }

    void respond(ResourceResponse response) {
        if (auto sink = std::move(sink_)) sink->finish(std::move(response));
    }
    explicit operator bool() const { return sink_ != nullptr; }

private:
    void drop() {
        if (auto sink = std::move(sink_)) sink->finish(std::nullopt);
    }
    std::unique_ptr<Sink> sink_;
};

// Called on the main thread for every request of the window's pages to the pages' origin. It must
// not wait: slow work answers later through the responder.
using ResourceHandler = std::function<void(ResourceRequest, Responder)>;

// A named command from a page: `core.invoke(command, arguments)`.
struct Invocation {
    std::string window_label;
    std::string page_url;        // the window's current address when the call arrived
    std::string command;
    std::string arguments_json;  // one JSON value, an object as the pages send it
};

// Settles the page's promise once, from any thread: resolved with a JSON value, or rejected with one
// sentence. Dropped unanswered, the promise is rejected.
class InvokeReply {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void settle(bool ok, std::string text) = 0;
    };

    InvokeReply() = default;
    explicit InvokeReply(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    InvokeReply(InvokeReply&&) noexcept = default;
    InvokeReply& operator=(InvokeReply&& other) noexcept {
        if (this != &other) {
            drop();
            sink_ = std::move(other.sink_);
        }
        return *this;
    }
    InvokeReply(const InvokeReply&) = delete;
    InvokeReply& operator=(const InvokeReply&) = delete;
    ~InvokeReply() { drop(); }

    void resolve(std::string json_value) {
        if (auto sink = std::move(sink_)) sink->settle(true, std::move(json_value));
    }
    void reject(std::string sentence) {
        if (auto sink = std::move(sink_)) sink->settle(false, std::move(sentence));
    }
    explicit operator bool() const { return sink_ != nullptr; }

private:
    void drop() {
        if (auto sink = std::move(sink_)) sink->settle(false, "The command was not answered.");
    }
    std::unique_ptr<Sink> sink_;
};

// A navigation of the web view. The guard is asked twice: before the request leaves, when it is
// not yet known which document navigates, and again when the answer arrives, for the top document
// or a frame.
struct Navigation {
    enum class Document : std::uint8_t { unknown, top, frame };
    std::string url;
    Document document = Document::unknown;
};

// True lets the navigation happen.
using NavigationGuard = std::function<bool(const Navigation&)>;

enum class WindowEventKind : std::uint8_t {
    resized,
    moved,
    close_requested,
    destroyed,
    focused,
    scale_factor_changed,
    mapped,  // the window became visible on the screen
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::resized;
    bool focused = false;  // focused: gained (true) or lost
    int x = 0, y = 0;      // moved: outer position in physical pixels
    int width = 0, height = 0;
    int scale = 1;
};

struct PageLoad {
    std::string window_label;
    std::string url;
    bool started = false;  // false: finished
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// An sRGB colour with alpha.
struct Color {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    bool operator==(const Color&) const = default;
};

// One monitor: its whole area and its work area (without panels and docks), in physical pixels,
// and its scale (the GDK scale factor times Xft.dpi / 96).
struct Monitor {
    Rect geometry;
    Rect work_area;
    double scale = 1.0;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// A file the page hands over, such as a link with `download` to one of its blob: addresses. The
// shell asks the user where to save it in the system's save dialog, the page's name only offered
// as the base name, and writes nothing but the chosen file.
struct DownloadEnd {
    enum class State : std::uint8_t { saved, canceled, failed };
    State state = State::saved;
    std::filesystem::path path;  // saved: the chosen file
    std::string error;           // failed: what went wrong, in the web view's words
};

struct Downloads {
    // Whether an address the page navigates to, or that the web view starts to download, is a file
    // the page hands over. Empty, or false: a navigation goes to the guard, a download is dropped.
    std::function<bool(std::string_view url)> accepts;
    // How each accepted download ended; on the main thread.
    std::function<void(const DownloadEnd&)> ended;
};

// The question the window asks when its page wants to be asked before it is left (the page's
// `beforeunload`): a dialog over the window, answered while the main loop goes on.
struct LeaveQuestion {
    std::string title;
    std::string detail;
    std::string leave;  // the buttons' labels; "_" marks a mnemonic
    std::string stay;   // the default answer, also Escape's
};

// The file name a page suggested, fit to be offered as a base name: only its last path component,
// without control characters or leading dots and blanks, at most 200 bytes of whole UTF-8
// characters; "download" when nothing is left.
std::string download_base_name(std::string_view suggested);

struct WindowOptions {
    std::string label;
    std::string title;
    std::string url;  // the page, absolute on the pages' origin
    // Sizes and the position are logical pixels: physical pixels divided by the monitor's scale.
    Size size{800, 600};          // the inner size
    std::optional<Size> min_size;
    std::optional<Point> position;  // the outer top-left corner; none leaves it to the window manager
    bool visible = true;
    bool focused = true;       // takes the focus when shown
    bool accepts_focus = true; // false: never takes the focus, not even on a click
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;        // false: no client-side shadow or frame extents
    std::optional<Color> background;  // the window's and the web view's colour before the page paints
    std::string init_script;          // runs in every page of the window before its own scripts
    std::filesystem::path data_dir;  // the web view's own website data
    NavigationGuard navigation_guard;  // empty lets everything through; new windows are always refused
    ResourceHandler resources;
    Downloads downloads;
    // None leaves the question to the web view's own dialog.
    std::optional<LeaveQuestion> leave_question;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual std::string current_url() const = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    // Asks the window to close as the window manager's close button does: the window-event handler
    // hears close_requested and decides.
    virtual void request_close() = 0;
    virtual void focus() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_maximized() const = 0;
    virtual void move(int x, int y) = 0;
    virtual std::optional<Rect> outer_rect() const = 0;
    // The size inside the window manager's frame, in physical pixels.
    virtual std::optional<Size> inner_size() const = 0;
    // The work area of the monitor that holds most of the window, in physical pixels.
    virtual std::optional<Rect> monitor_area() const = 0;
    // Loads the page again, in a new web process: also a page whose script never returns.
    virtual void reload() = 0;
    // Starts moving the window with the pointer until the button is released.
    virtual void begin_drag() = 0;

    // Sets the outer size in physical pixels.
    virtual void set_size(int width, int height) = 0;
    // Destroys the window now; its label is free again once destroyed arrives.
    virtual void destroy() = 0;
    virtual bool is_minimized() const = 0;
    // The colour of the window and of its web view behind the page.
    virtual bool set_background(Color color) = 0;
    // The window's visible and input region as rectangles in window pixels (XShape); an empty list
    // gives the whole window back.
    virtual bool set_shape(const std::vector<Rect>& region) = 0;
    // Keeps the window above ordinary windows and puts it at the top of the stack without
    // activating it: the window in front keeps the keyboard focus.
    virtual bool raise_above() = 0;
    // The X window id, none before the window is realized.
    virtual std::optional<std::uint64_t> native_id() const = 0;
    // The scale of the monitor the window is on (as Monitor::scale).
    virtual double scale() const = 0;
    // Whether the web view's process runs and it has presented its page since the last load.
    virtual bool webview_presenting() const = 0;
    // Shows, raises and focuses the window and grabs the seat's pointer and keyboard for it, so
    // that its keys work and a click outside reaches it (a menu); the grab ends when it hides.
    // A press anywhere else, outside the program's windows or on another of them, ends the grab
    // and arrives as the window's loss of focus (a focused event with focused false).
    virtual void present_focused() = 0;

    // Delivers a named event to the page's listeners with a JSON payload.
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
    // Runs the body of an async function in the page and hands its result back as JSON text (null
    // for undefined), or the error's text. `done` runs on the main thread.
    virtual void evaluate(std::string body, std::function<void(base::Expected<std::string, std::string>)> done) = 0;
};

struct Handlers {
    std::function<void(Invocation, InvokeReply)> invoke;
    std::function<void(const PageLoad&)> page_load;
    // True keeps a window open on close_requested; ignored for the other kinds.
    std::function<bool(const std::string& label, const WindowEvent&)> window_event;
    // The system asked the program to end (SIGTERM, SIGINT, SIGHUP) while the loop runs; the loop
    // goes on and this decides. Without it the loop ends with exit code 0.
    std::function<void()> exit_requested;
};

// One filter of the file dialog: its name and the extensions it offers, without the dot, in order.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(const FileFilter&) const = default;
};

// What the file dialog answered: the chosen file's local path, or its address (URI) when the file
// has no local path.
using FileChoice = std::variant<std::filesystem::path, std::string>;

class Application : public MainLoop {
public:
    // Asks the user for one existing file in the system's file dialog, with its default title and
    // starting folder. Callable from any thread: the dialog opens from the main loop, which goes on
    // meanwhile. `done` runs once on the main thread with the choice, or nothing when the dialog
    // was closed without one; never, when the loop ended first.
    virtual void pick_file(FileFilter filter, std::function<void(std::optional<FileChoice>)> done) = 0;
    // Fails with the shell's sentence; the label must be new.
    virtual base::Expected<Window*, std::string> create_window(WindowOptions options) = 0;
    virtual Window* find_window(std::string_view label) = 0;
    // The monitors of the display, the one holding a point, the primary one, and the pointer's
    // position, in physical pixels.
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> monitor_at(Point point) = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    virtual std::optional<Point> pointer() = 0;
    // Runs the loop on the calling (main) thread: `on_start` first, once, then the loop, until quit.
    virtual int run(std::function<void()> on_start) = 0;
};

// The GTK and WebKitGTK shell. Fails when no display can be opened.
base::Expected<std::unique_ptr<Application>, std::string> create_application(Handlers handlers);

}  // namespace platform::shell
