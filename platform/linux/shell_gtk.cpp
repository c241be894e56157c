// The webview shell on GTK 3 and WebKitGTK 4.1. Each window has its own web context (its own
// website data folder) on which the pages' scheme is registered secure and CORS-enabled; the
// pages' script interface lives in two user scripts of the top frame: the page's world offers
// `window.sorvane`, an isolated world holds the message handler, so frames cannot reach it.
#include "platform/shell.h"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {
namespace {

constexpr const char* bridge_world = "sorvane";
constexpr const char* handler_name = "sorvane";

// The page's side: invoke and listen, talking to the isolated world through document events whose
// details are JSON text.
constexpr const char* page_script = R"JS((() => {
  if (window.sorvane) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const send = (name, detail) => document.dispatchEvent(new CustomEvent(name, { detail: JSON.stringify(detail) }));
  document.addEventListener('sorvane:reply', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch { return; }
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    if (message.ok) entry.resolve(message.value); else entry.reject(message.error);
  });
  document.addEventListener('sorvane:event', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch { return; }
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try { handler({ event: message.event, payload: message.payload }); } catch (error) { console.error(error); }
    }
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    send('sorvane:invoke', { id, command: String(command), args: args === undefined ? {} : args });
  });
  const listen = (name, handler) => {
    const key = String(name);
    let handlers = listeners.get(key);
    if (!handlers) { handlers = new Map(); listeners.set(key, handlers); }
    const id = nextId++;
    handlers.set(id, handler);
    return Promise.resolve(() => { handlers.delete(id); });
  };
  const shell = Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) });
  Object.defineProperty(window, 'sorvane', { value: shell, configurable: false, enumerable: false, writable: false });
})();)JS";

// The isolated world's side: forwards invocations to the native handler and answers them.
constexpr const char* bridge_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.sorvane;
  const reply = (detail) => document.dispatchEvent(new CustomEvent('sorvane:reply', { detail: JSON.stringify(detail) }));
  document.addEventListener('sorvane:invoke', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch { return; }
    let args;
    try { args = JSON.stringify(message.args); } catch { reply({ id: message.id, ok: false, error: 'Invalid arguments.' }); return; }
    handler.postMessage({ cmd: String(message.command), args }).then(
      (value) => {
        let parsed = null;
        try { parsed = JSON.parse(value); } catch {}
        reply({ id: message.id, ok: true, value: parsed });
      },
      (error) => reply({ id: message.id, ok: false,
                         error: String(error && error.message !== undefined ? error.message : error) }));
  });
})();)JS";

// A JavaScript string literal of `text` (JSON string rules, line separators escaped too).
std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    // U+2028 and U+2029 end a line in older script grammars.
    std::string safe;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xE2 && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
            safe += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            safe += out[i];
        }
    }
    safe += '"';
    return safe;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `work` on the main loop; inline when already there.
void on_main(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return;
    }
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- monitors and scale ----------------------------------------------------------------------

// The Xft.dpi value of an X resource text ("Xft.dpi:\t144"), when it names a positive number.
std::optional<double> resource_dpi(std::string_view resources) {
    std::size_t at = 0;
    while (at < resources.size()) {
        std::size_t end = resources.find('\n', at);
        if (end == std::string_view::npos) end = resources.size();
        std::string_view line = resources.substr(at, end - at);
        at = end + 1;
        constexpr std::string_view key = "Xft.dpi:";
        if (line.substr(0, key.size()) != key) continue;
        const std::string value(line.substr(key.size()));
        char* stop = nullptr;
        const double dpi = std::strtod(value.c_str(), &stop);
        if (stop != value.c_str() && std::isfinite(dpi) && dpi > 0) return dpi;
    }
    return std::nullopt;
}

// The screen's Xft.dpi: the X resource database on the root window, else GTK's setting, else 96.
double read_xft_dpi(GdkDisplay* display) {
    if (GDK_IS_X11_DISPLAY(display)) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        const Atom resource_manager = gdk_x11_get_xatom_by_name_for_display(display, "RESOURCE_MANAGER");
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        gdk_x11_display_error_trap_push(display);
        const int status = XGetWindowProperty(x, DefaultRootWindow(x), resource_manager, 0, 1 << 20, False, XA_STRING,
                                              &type, &format, &count, &after, &data);
        gdk_x11_display_error_trap_pop_ignored(display);
        std::optional<double> dpi;
        if (status == Success && data && format == 8)
            dpi = resource_dpi(std::string_view(reinterpret_cast<const char*>(data), count));
        if (data) XFree(data);
        if (dpi) return *dpi;
    }
    gint dpi_1024 = -1;
    if (GtkSettings* settings = gtk_settings_get_for_screen(gdk_display_get_default_screen(display)))
        g_object_get(settings, "gtk-xft-dpi", &dpi_1024, nullptr);
    if (dpi_1024 > 0) return dpi_1024 / 1024.0;
    return 96.0;
}

Rect physical(const GdkRectangle& area, int factor) {
    return Rect{area.x * factor, area.y * factor, area.width * factor, area.height * factor};
}

Monitor describe_monitor(GdkMonitor* monitor, double dpi) {
    const int factor = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    return Monitor{physical(geometry, factor), physical(work, factor), factor * dpi / 96.0,
                   gdk_monitor_is_primary(monitor) != FALSE};
}

bool holds(const Rect& area, Point point) {
    return point.x >= area.x && point.y >= area.y && point.x - area.x < area.width && point.y - area.y < area.height;
}

long long overlap(const Rect& a, const Rect& b) {
    const long long width = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long height = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

// ---- request bodies and answers -------------------------------------------------------------

class GtkRequestBody final : public RequestBody, public std::enable_shared_from_this<GtkRequestBody> {
public:
    explicit GtkRequestBody(GInputStream* stream) : stream_(stream) {}
    ~GtkRequestBody() override {
        if (stream_) g_object_unref(stream_);
    }

    void read(std::function<void(BodyChunk)> done) override {
        auto self = shared_from_this();
        on_main([self, done = std::move(done)]() mutable { self->start_read(std::move(done)); });
    }

private:
    struct Pending {
        std::shared_ptr<GtkRequestBody> body;
        std::function<void(BodyChunk)> done;
    };

    void start_read(std::function<void(BodyChunk)> done) {
        if (!stream_) {
            done({BodyChunk::Kind::end, {}});
            return;
        }
        auto* pending = new Pending{shared_from_this(), std::move(done)};
        g_input_stream_read_bytes_async(stream_, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, &GtkRequestBody::finished,
                                        pending);
    }

    static void finished(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
        if (!bytes) {
            std::string message = error ? error->message : "the request body failed";
            if (error) g_error_free(error);
            pending->done({BodyChunk::Kind::error, std::move(message)});
            return;
        }
        gsize size = 0;
        const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size == 0) {
            g_bytes_unref(bytes);
            pending->done({BodyChunk::Kind::end, {}});
            return;
        }
        std::string chunk(data_bytes, size);
        g_bytes_unref(bytes);
        pending->done({BodyChunk::Kind::data, std::move(chunk)});
    }

    GInputStream* stream_ = nullptr;
};

class SchemeResponder final : public Responder::Sink {
public:
    explicit SchemeResponder(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~SchemeResponder() override {
        if (request_) release(request_);
    }

    void finish(std::optional<ResourceResponse> response) override {
        WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
        auto shared = std::make_shared<std::optional<ResourceResponse>>(std::move(response));
        on_main([request, shared] {
            deliver(request, std::move(*shared));
            g_object_unref(request);
        });
    }

private:
    static void release(WebKitURISchemeRequest* request) {
        on_main([request] { g_object_unref(request); });
    }

    static void deliver(WebKitURISchemeRequest* request, std::optional<ResourceResponse> response) {
        if (!response) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The request was not answered.");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GInputStream* stream = nullptr;
        gint64 length = -1;
        if (auto* bytes = std::get_if<std::string>(&response->body)) {
            auto* owned = new std::string(std::move(*bytes));
            GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
            length = static_cast<gint64>(g_bytes_get_size(data));
            stream = g_memory_input_stream_new_from_bytes(data);
            g_bytes_unref(data);
        } else {
            auto& file = std::get<files::File>(response->body);
            struct stat info {};
            const off_t position = ::lseek(file.fd(), 0, SEEK_CUR);
            if (::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode) && position >= 0)
                length = static_cast<gint64>(info.st_size - position);
            stream = g_unix_input_stream_new(file.release(), TRUE);
        }
        WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& header : response->headers) {
            if (g_ascii_strcasecmp(header.name.c_str(), "content-type") == 0)
                webkit_uri_scheme_response_set_content_type(answer, header.value.c_str());
            soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
    }

    WebKitURISchemeRequest* request_ = nullptr;
};

class ScriptReply final : public InvokeReply::Sink {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        if (reply_) settle(false, "The command was not answered.");
    }

    void settle(bool ok, std::string text) override {
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* context = std::exchange(context_, nullptr);
        if (!reply) return;
        auto shared = std::make_shared<std::string>(std::move(text));
        on_main([reply, context, ok, shared] {
            if (ok) {
                JSCValue* value = jsc_value_new_string(context, shared->c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, shared->c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

private:
    WebKitScriptMessageReply* reply_ = nullptr;
    JSCContext* context_ = nullptr;
};

std::string string_property(JSCValue* object, const char* name) {
    if (!jsc_value_is_object(object)) return {};
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string out;
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = text ? text : "";
        g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
}

// ---- downloads the page hands over -------------------------------------------------------------

// One download from its start to its end. The download's signal handlers and an open save dialog
// each hold it; what the page is told goes out once.
struct PageDownload {
    WebKitDownload* download = nullptr;  // not owned: the handlers live as long as it
    Downloads downloads;
    std::shared_ptr<std::atomic<bool>> alive;  // the application's
    GtkWidget* parent = nullptr;  // weak: the window the dialog stands over, gone once destroyed
    std::filesystem::path chosen;
    bool canceled = false;
    std::optional<std::string> failure;
    bool reported = false;

    ~PageDownload() {
        if (parent) g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
    }
    void report(DownloadEnd end) {
        if (reported) return;
        reported = true;
        if (alive->load() && downloads.ended) downloads.ended(end);
    }
};

using SharedDownload = std::shared_ptr<PageDownload>;

void release_shared_download(gpointer data, GClosure*) { delete static_cast<SharedDownload*>(data); }

template <class Handler>
void connect_download(WebKitDownload* download, const char* signal, Handler handler, const SharedDownload& state) {
    g_signal_connect_data(download, signal, G_CALLBACK(handler), new SharedDownload(state), &release_shared_download,
                          GConnectFlags(0));
}

void on_save_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<SharedDownload> held(static_cast<SharedDownload*>(data));
    PageDownload& state = **held;
    std::optional<std::string> uri;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
            if (char* path = g_file_get_path(file)) {
                state.chosen = path;
                g_free(path);
                if (char* file_uri = g_file_get_uri(file)) {
                    uri = file_uri;
                    g_free(file_uri);
                }
            } else {
                state.failure = "The chosen place is not a folder on this computer.";
            }
            g_object_unref(file);
        }
    }
    gtk_native_dialog_destroy(native);
    g_object_unref(native);
    if (state.reported) return;  // the download ended meanwhile
    if (uri) {
        // The dialog asked before replacing a file.
        webkit_download_set_allow_overwrite(state.download, TRUE);
        webkit_download_set_destination(state.download, uri->c_str());
        return;
    }
    if (!state.failure) state.canceled = true;
    webkit_download_cancel(state.download);
}

gboolean on_download_destination(WebKitDownload*, gchar* suggested, gpointer data) {
    const SharedDownload& state = *static_cast<SharedDownload*>(data);
    GtkWindow* parent = state->parent ? GTK_WINDOW(state->parent) : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && g_file_test(folder, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, folder);
    else
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    // Only a name: the folder is the user's choice, never the page's.
    gtk_file_chooser_set_current_name(chooser, download_base_name(suggested ? suggested : "").c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_dialog_response), new SharedDownload(state));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;  // the destination comes once the user has answered
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    PageDownload& state = **static_cast<SharedDownload*>(data);
    if (state.canceled) {
        state.report({DownloadEnd::State::canceled, {}, {}});
        return;
    }
    std::string why = state.failure ? *state.failure : (error && error->message ? error->message : "The download failed.");
    state.report({DownloadEnd::State::failed, {}, std::move(why)});
}

void on_download_finished(WebKitDownload*, gpointer data) {
    PageDownload& state = **static_cast<SharedDownload*>(data);
    state.report({DownloadEnd::State::saved, state.chosen, {}});
}

// ---- windows ----------------------------------------------------------------------------------

class ShellApplication;

class GtkShellWindow final : public Window {
public:
    GtkShellWindow(ShellApplication& app, WindowOptions options);
    ~GtkShellWindow() override;

    const std::string& label() const override { return options_.label; }
    std::string current_url() const override {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }
    void show() override {
        if (!destroyed_) gtk_widget_show(window_);
    }
    void hide() override {
        if (destroyed_) return;
        end_grab();
        gtk_widget_hide(window_);
    }
    void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
    void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    void maximize() override { gtk_window_maximize(GTK_WINDOW(window_)); }
    void unmaximize() override { gtk_window_unmaximize(GTK_WINDOW(window_)); }
    void request_close() override { gtk_window_close(GTK_WINDOW(window_)); }
    void focus() override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        guint32 time = GDK_CURRENT_TIME;
        if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
        gtk_window_present_with_time(GTK_WINDOW(window_), time);
    }
    bool is_visible() const override { return gtk_widget_get_visible(window_); }
    bool is_maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
    void move(int x, int y) override {
        const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
        gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
    }
    std::optional<Rect> outer_rect() const override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
        if (gdk && gtk_widget_get_mapped(window_)) {
            // From the last configured place and the window manager's frame extents, both kept
            // up to date by events: no X request.
            if (last_width_ > 0 && frame_extents())
                return Rect{(last_x_ - frame_extents_->left) * scale, (last_y_ - frame_extents_->top) * scale,
                            (last_width_ + frame_extents_->left + frame_extents_->right) * scale,
                            (last_height_ + frame_extents_->top + frame_extents_->bottom) * scale};
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return Rect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
        }
        // Not on the screen yet: the size it will have, at its requested place.
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        if (width <= 0 || height <= 0) return std::nullopt;
        return Rect{x * scale, y * scale, width * scale, height * scale};
    }
    std::optional<Size> inner_size() const override {
        const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        if (width <= 0 || height <= 0) return std::nullopt;
        return Size{width * scale, height * scale};
    }
    std::optional<Rect> monitor_area() const override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* gdk = gtk_widget_get_window(window_);
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    }
    void reload() override {
        // A web process caught in a script that never returns takes no reload, and WebKit does not
        // always know it as unresponsive: the page's process is ended first, and the reload starts
        // the page in a new one.
        webkit_web_view_terminate_web_process(view_);
        webkit_web_view_reload(view_);
    }
    void set_size(int width, int height) override;
    void destroy() override {
        if (destroyed_) return;
        end_grab();
        gtk_widget_destroy(window_);
    }
    bool is_minimized() const override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    bool set_background(Color color) override;
    bool set_shape(const std::vector<Rect>& region) override;
    bool raise_above() override;
    std::optional<std::uint64_t> native_id() const override {
        GdkWindow* gdk = destroyed_ ? nullptr : gtk_widget_get_window(window_);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
        return static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk));
    }
    double scale() const override;
    bool webview_presenting() const override {
        return !destroyed_ && process_alive_ && committed_ && painted_;
    }
    void present_focused() override;
    void begin_drag() override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    }

    void emit(std::string_view event, std::string_view payload_json) override {
        std::string detail = "{\"event\":" + js_string(event) + ",\"payload\":" + std::string(payload_json) + "}";
        const std::string script =
            "document.dispatchEvent(new CustomEvent('sorvane:event', { detail: " + js_string(detail) + " }));";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), bridge_world,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    void evaluate(std::string body, std::function<void(base::Expected<std::string, std::string>)> done) override {
        auto* heap = new std::function<void(base::Expected<std::string, std::string>)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(base::Expected<std::string, std::string>)>> callback(
                    static_cast<std::function<void(base::Expected<std::string, std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    std::string message = error ? error->message : "The script failed.";
                    if (error) g_error_free(error);
                    (*callback)(base::fail(std::move(message)));
                    return;
                }
                std::string json = "null";
                if (!jsc_value_is_undefined(value)) {
                    if (char* text = jsc_value_to_json(value, 0)) {
                        json = text;
                        g_free(text);
                    }
                }
                g_object_unref(value);
                (*callback)(std::move(json));
            },
            heap);
    }

    GtkWidget* widget() const { return window_; }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
    static void on_scale(GObject*, GParamSpec*, gpointer data);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
    static gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer data);
    static gboolean on_grab_retry(gpointer data);
    static gboolean on_grab_broken(GtkWidget*, GdkEventGrabBroken* event, gpointer data);

    static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer data);

public:
    // Every event of the process passes here on its way to GTK: while a window holds the seat, a
    // press on another of our windows reaches that window as usual (the grab reports our own
    // windows' events to them), so the window manager never sees it and the holder would keep
    // the focus. The holder is told first.
    static void on_any_event(GdkEvent* event, gpointer);

private:

    struct FrameExtents {
        int left = 0, right = 0, top = 0, bottom = 0;
    };
    // The window manager's _NET_FRAME_EXTENTS, read once and again after it changed.
    const std::optional<FrameExtents>& frame_extents() const;

    void send_event(const WindowEvent& event);
    void apply_style();
    void start_grab();
    void end_grab();
    // A press elsewhere ended the focused presentation: the grab goes and the focus counts as lost.
    void lose_focus_to_press();

    ShellApplication& app_;
    WindowOptions options_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    int last_x_ = INT32_MIN, last_y_ = INT32_MIN, last_width_ = -1, last_height_ = -1;
    bool destroyed_ = false;
    // The window's own style: its background colour and, without a shadow, no decoration margin.
    GtkCssProvider* style_ = nullptr;
    bool rgba_visual_ = false;  // a transparent window on a composited screen
    mutable std::optional<FrameExtents> frame_extents_;
    mutable bool frame_extents_read_ = false;
    std::optional<Color> background_;
    // The region last handed to the window, and the X window it went to: an unchanged region costs
    // no X request.
    std::optional<std::vector<Rect>> shape_;
    std::uint64_t shape_window_ = 0;
    // Whether the page presents: its web process runs, the current load committed and the view
    // drew after that.
    bool process_alive_ = true, committed_ = false, painted_ = false;
    // The seat grab of a focused presentation: wanted from present_focused until hidden; a grab
    // that another client still holds is tried again a few times.
    bool grab_wanted_ = false, grabbed_ = false;
    guint grab_retry_ = 0;
    int grab_attempts_ = 0;
    // The window that holds the seat now; one in the process, as the seat is.
    static inline GtkShellWindow* seat_holder_ = nullptr;
};

// The system's file dialog, shown without waiting: GTK answers through the response signal while
// the main loop goes on. The dialog's own reference is dropped once it has answered.
struct FileDialog {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(std::optional<FileChoice>)> done;
    std::shared_ptr<std::atomic<bool>> alive;
};

void on_file_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<FileDialog> pending(static_cast<FileDialog*>(data));
    std::optional<FileChoice> choice;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
            if (char* path = g_file_get_path(file)) {
                choice = FileChoice(std::filesystem::path(path));
                g_free(path);
            } else if (char* uri = g_file_get_uri(file)) {
                choice = FileChoice(std::string(uri));
                g_free(uri);
            }
            g_object_unref(file);
        }
    }
    gtk_native_dialog_destroy(native);
    g_object_unref(native);
    if (pending->alive->load()) pending->done(std::move(choice));
}

void open_file_dialog(FileFilter filter, std::function<void(std::optional<FileChoice>)> done,
                      std::shared_ptr<std::atomic<bool>> alive) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    GtkFileFilter* offered = gtk_file_filter_new();
    gtk_file_filter_set_name(offered, filter.name.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(offered, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), offered);  // the chooser takes the filter
    auto* pending = new FileDialog{dialog, std::move(done), std::move(alive)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class ShellApplication final : public Application {
public:
    explicit ShellApplication(Handlers handlers) : handlers_(std::move(handlers)) {}
    ~ShellApplication() override {
        alive_->store(false);
        windows_.clear();
        if (root_) gdk_window_remove_filter(root_, &ShellApplication::on_root_event, this);
        if (settings_) g_signal_handlers_disconnect_by_data(settings_, this);
        if (loop_) g_main_loop_unref(loop_);
    }

    void post(std::function<void()> work) override {
        struct Job {
            std::shared_ptr<std::atomic<bool>> alive;
            std::function<void()> work;
        };
        auto* job = new Job{alive_, std::move(work)};
        // Always deferred, also on the main thread, so that posted work never runs inside its poster.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                if (job->alive->load()) job->work();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<Job*>(data); });
    }

    void pick_file(FileFilter filter, std::function<void(std::optional<FileChoice>)> done) override {
        post([filter = std::move(filter), done = std::move(done), alive = alive_]() mutable {
            open_file_dialog(std::move(filter), std::move(done), std::move(alive));
        });
    }

    void quit(int exit_code) override {
        post([this, exit_code] {
            if (!exit_code_) exit_code_ = exit_code;
            if (loop_) g_main_loop_quit(loop_);
        });
    }

    base::Expected<Window*, std::string> create_window(WindowOptions options) override {
        if (options.label.empty() || windows_.count(options.label))
            return base::fail(std::string("A window with that label exists already."));
        auto window = std::make_unique<GtkShellWindow>(*this, std::move(options));
        auto* raw = window.get();
        windows_.emplace(raw->label(), std::move(window));
        return raw;
    }

    Window* find_window(std::string_view label) override {
        const auto found = windows_.find(std::string(label));
        return found == windows_.end() ? nullptr : found->second.get();
    }
    std::vector<Monitor> monitors() override {
        GdkDisplay* display = gdk_display_get_default();
        std::vector<Monitor> out;
        if (!display) return out;
        const double dpi = xft_dpi();
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i)
            if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe_monitor(monitor, dpi));
        return out;
    }
    std::optional<Monitor> monitor_at(Point point) override {
        for (auto& monitor : monitors())
            if (holds(monitor.geometry, point)) return monitor;
        return std::nullopt;
    }
    std::optional<Monitor> primary_monitor() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        return describe_monitor(monitor, xft_dpi());
    }
    std::optional<Point> pointer() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!device) return std::nullopt;
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(device, &screen, &x, &y);
        if (!screen) return std::nullopt;
        const int factor = std::max(1, gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)));
        return Point{x * factor, y * factor};
    }

    // The screen's Xft.dpi, read again only after the resources or GTK's setting changed.
    double xft_dpi() {
        if (!dpi_) {
            watch_dpi();
            if (GdkDisplay* display = gdk_display_get_default()) dpi_ = read_xft_dpi(display);
            else return 96.0;
        }
        return *dpi_;
    }

    int run(std::function<void()> on_start) override {
        loop_ = g_main_loop_new(nullptr, FALSE);
        // From here on the end signals are an exit request to the program, heard on the loop.
        std::vector<guint> signal_sources;
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
            signal_sources.push_back(g_unix_signal_add(signal_number, &ShellApplication::on_exit_signal, this));
        if (on_start) on_start();
        if (!exit_code_) g_main_loop_run(loop_);
        for (const guint source : signal_sources) g_source_remove(source);
        // Close the windows while the handlers' owners still exist.
        windows_.clear();
        return exit_code_.value_or(0);
    }

    const Handlers& handlers() const { return handlers_; }
    const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }
    void forget(const std::string& label) {
        post([this, label] { windows_.erase(label); });
    }

private:
    void watch_dpi() {
        if (dpi_watched_) return;
        dpi_watched_ = true;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return;
        if (GDK_IS_X11_DISPLAY(display)) {
            GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
            gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
            gdk_window_add_filter(root, &ShellApplication::on_root_event, this);
            root_ = root;
        }
        if (GtkSettings* settings = gtk_settings_get_for_screen(gdk_display_get_default_screen(display))) {
            settings_ = settings;
            g_signal_connect(settings, "notify::gtk-xft-dpi", G_CALLBACK(&ShellApplication::on_dpi_setting), this);
        }
    }
    static GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<ShellApplication*>(data);
        const auto* event = static_cast<XEvent*>(native);
        if (event->type == PropertyNotify &&
            event->xproperty.atom == gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "RESOURCE_MANAGER"))
            self->dpi_.reset();
        return GDK_FILTER_CONTINUE;
    }
    static void on_dpi_setting(GObject*, GParamSpec*, gpointer data) { static_cast<ShellApplication*>(data)->dpi_.reset(); }

    static gboolean on_exit_signal(gpointer data) {
        auto* self = static_cast<ShellApplication*>(data);
        if (self->handlers_.exit_requested)
            self->handlers_.exit_requested();
        else
            self->quit(0);
        return G_SOURCE_CONTINUE;
    }

    Handlers handlers_;
    std::map<std::string, std::unique_ptr<GtkShellWindow>> windows_;
    GMainLoop* loop_ = nullptr;
    std::optional<int> exit_code_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::optional<double> dpi_;
    bool dpi_watched_ = false;
    GdkWindow* root_ = nullptr;
    GtkSettings* settings_ = nullptr;
};

GtkShellWindow::GtkShellWindow(ShellApplication& app, WindowOptions options) : app_(app), options_(std::move(options)) {
    WebKitWebsiteDataManager* data = nullptr;
    if (!options_.data_dir.empty()) {
        const auto cache = options_.data_dir / "cache";
        data = webkit_website_data_manager_new("base-data-directory", options_.data_dir.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, std::string(scheme).c_str(), &GtkShellWindow::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());

    content_ = webkit_user_content_manager_new();
    WebKitUserScript* page = webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, page);
    webkit_user_script_unref(page);
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, bridge);
    webkit_user_script_unref(bridge);
    if (!options_.init_script.empty()) {
        WebKitUserScript* early =
            webkit_user_script_new(options_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, early);
        webkit_user_script_unref(early);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler_name, bridge_world);
    g_signal_connect(content_, "script-message-with-reply-received::sorvane", G_CALLBACK(&GtkShellWindow::on_script_message),
                     this);

    // Only our own pages load here. They start playback from a click that first reads the audio
    // through the native host; on a busy machine that read outlasts the click's user-gesture window
    // and WebKit's default policy would refuse the sound: "Play audio" would then do nothing.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                         "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_ref_sink(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // For tests and diagnosis only: the pages' console messages on standard output.
    if (const char* console = std::getenv("SORVANE_PAGE_CONSOLE"); console && std::string_view(console) == "1")
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkShellWindow::on_script_dialog), this);
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShellWindow::on_download_started), this);
    g_signal_connect_after(view_, "draw", G_CALLBACK(&GtkShellWindow::on_view_drawn), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    GtkWindow* gtk_window = GTK_WINDOW(window_);
    gtk_window_set_title(gtk_window, options_.title.c_str());
    gtk_window_set_role(gtk_window, options_.label.c_str());
    // The options are logical pixels (physical over Monitor::scale); GDK's own pixels already carry
    // its scale factor, so only the Xft.dpi part is applied here.
    const double dpi_factor = app_.xft_dpi() / 96.0;
    const auto gdk_pixels = [dpi_factor](int logical) { return static_cast<int>(std::lround(logical * dpi_factor)); };
    const int width = gdk_pixels(options_.size.width), height = gdk_pixels(options_.size.height);
    gtk_window_set_default_size(gtk_window, width, height);
    if (options_.position) gtk_window_move(gtk_window, gdk_pixels(options_.position->x), gdk_pixels(options_.position->y));
    if (options_.min_size) {
        GdkGeometry hints{};
        hints.min_width = gdk_pixels(options_.min_size->width);
        hints.min_height = gdk_pixels(options_.min_size->height);
        gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!options_.resizable) {
        gtk_widget_set_size_request(window_, width, height);
        gtk_window_set_resizable(gtk_window, FALSE);
    }
    gtk_window_set_decorated(gtk_window, options_.decorations);
    gtk_window_set_keep_above(gtk_window, options_.always_on_top);
    gtk_window_set_accept_focus(gtk_window, options_.accepts_focus);
    gtk_window_set_focus_on_map(gtk_window, options_.accepts_focus && options_.focused);
    gtk_window_set_skip_taskbar_hint(gtk_window, options_.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, options_.skip_taskbar);
    if (!options_.accepts_focus) gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_UTILITY);
    // Transparency needs a compositing manager; without one the window is opaque in its background
    // colour, which then fills what the page leaves clear.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (options_.transparent && gdk_screen_is_composited(screen)) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, visual);
            rgba_visual_ = true;
        }
    }
    if (rgba_visual_) {
        gtk_widget_set_app_paintable(window_, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    style_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(style_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (options_.background) (void)set_background(*options_.background);
    else apply_style();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShellWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShellWindow::on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkShellWindow::on_scale), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkShellWindow::on_map), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(&GtkShellWindow::on_unmap), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_button_press), this);
    g_signal_connect(window_, "property-notify-event", G_CALLBACK(&GtkShellWindow::on_property), this);
    g_signal_connect(window_, "grab-broken-event", G_CALLBACK(&GtkShellWindow::on_grab_broken), this);
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_STRUCTURE_MASK | GDK_PROPERTY_CHANGE_MASK);
    gtk_widget_show(GTK_WIDGET(view_));
    // Realised at once, so that hidden windows exist on the display too.
    gtk_widget_realize(window_);
    webkit_web_view_load_uri(view_, options_.url.c_str());
    if (options_.visible) gtk_widget_show(window_);
}

GtkShellWindow::~GtkShellWindow() {
    if (seat_holder_ == this) seat_holder_ = nullptr;
    if (grab_retry_) g_source_remove(grab_retry_);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(context_, this);
    if (!destroyed_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    g_object_unref(window_);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
    g_object_unref(style_);
}

double GtkShellWindow::scale() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    const double dpi = app_.xft_dpi();
    const int count = gdk_display_get_n_monitors(display);
    GdkMonitor* best = count == 1 ? gdk_display_get_monitor(display, 0) : nullptr;
    if (!best && last_width_ > 0) {
        // The monitor holding most of the window, from the last configured frame: no X request.
        const Rect window{last_x_, last_y_, last_width_, last_height_};
        long long most = 0;
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle geometry{};
            gdk_monitor_get_geometry(monitor, &geometry);
            const long long shared = overlap(window, Rect{geometry.x, geometry.y, geometry.width, geometry.height});
            if (shared > most) most = shared, best = monitor;
        }
    }
    if (!best) best = gdk_display_get_primary_monitor(display);
    if (!best && count > 0) best = gdk_display_get_monitor(display, 0);
    const int factor = best ? std::max(1, gdk_monitor_get_scale_factor(best)) : std::max(1, gtk_widget_get_scale_factor(window_));
    return factor * dpi / 96.0;
}

void GtkShellWindow::send_event(const WindowEvent& event) {
    if (app_.handlers().window_event) (void)app_.handlers().window_event(options_.label, event);
}

void GtkShellWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    ResourceRequest resource;
    resource.window_label = self->options_.label;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    resource.method = method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    resource.uri = uri ? uri : "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<std::vector<Header>*>(out)->push_back({name, value});
            },
            &resource.headers);
    }
    resource.body = std::make_shared<GtkRequestBody>(webkit_uri_scheme_request_get_http_body(request));
    Responder responder(std::make_unique<SchemeResponder>(request));
    if (!self->options_.resources) {
        ResourceResponse missing;
        missing.status = 404;
        missing.body = std::string("Not found.");
        responder.respond(std::move(missing));
        return;
    }
    self->options_.resources(std::move(resource), std::move(responder));
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    Navigation navigation;
    WebKitURIRequest* request = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        request = webkit_navigation_action_get_request(action);
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        request = webkit_response_policy_decision_get_request(response);
        navigation.document = webkit_response_policy_decision_is_main_frame_main_resource(response)
                                  ? Navigation::Document::top
                                  : Navigation::Document::frame;
    } else {
        return FALSE;
    }
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    navigation.url = uri ? uri : "";
    const auto& downloads = self->options_.downloads;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && downloads.accepts && downloads.accepts(navigation.url)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    if (!self->options_.navigation_guard || self->options_.navigation_guard(navigation))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->committed_ = false;
        self->painted_ = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A committed load runs in a live web process, a new one after a crash.
        self->committed_ = true;
        self->process_alive_ = true;
    }
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (!self->app_.handlers().page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->app_.handlers().page_load({self->options_.label, uri ? uri : "", event == WEBKIT_LOAD_STARTED});
}

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    InvokeReply answer(std::make_unique<ScriptReply>(reply, jsc_value_get_context(value)));
    Invocation invocation;
    invocation.window_label = self->options_.label;
    invocation.page_url = self->current_url();
    invocation.command = string_property(value, "cmd");
    invocation.arguments_json = string_property(value, "args");
    if (invocation.arguments_json.empty()) invocation.arguments_json = "{}";
    if (!self->app_.handlers().invoke) {
        answer.reject("Commands are unavailable.");
        return TRUE;
    }
    self->app_.handlers().invoke(std::move(invocation), std::move(answer));
    return TRUE;
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::close_requested;
    const auto& handler = self->app_.handlers().window_event;
    return handler && handler(self->options_.label, event) ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->destroyed_) return;
    self->destroyed_ = true;
    WindowEvent event;
    event.kind = WindowEventKind::destroyed;
    self->send_event(event);
    self->app_.forget(self->options_.label);
}

gboolean GtkShellWindow::on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    if (configure->x != self->last_x_ || configure->y != self->last_y_) {
        self->last_x_ = configure->x, self->last_y_ = configure->y;
        WindowEvent event;
        event.kind = WindowEventKind::moved;
        event.x = configure->x * scale, event.y = configure->y * scale;
        self->send_event(event);
    }
    if (configure->width != self->last_width_ || configure->height != self->last_height_) {
        self->last_width_ = configure->width, self->last_height_ = configure->height;
        WindowEvent event;
        event.kind = WindowEventKind::resized;
        event.width = configure->width * scale, event.height = configure->height * scale;
        self->send_event(event);
    }
    return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event;
    event.kind = WindowEventKind::focused;
    event.focused = true;
    static_cast<GtkShellWindow*>(data)->send_event(event);
    return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event;
    event.kind = WindowEventKind::focused;
    event.focused = false;
    static_cast<GtkShellWindow*>(data)->send_event(event);
    return FALSE;
}

void GtkShellWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::scale_factor_changed;
    event.scale = gtk_widget_get_scale_factor(self->window_);
    self->send_event(event);
}

gboolean GtkShellWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->grab_wanted_) self->start_grab();
    WindowEvent event;
    event.kind = WindowEventKind::mapped;
    self->send_event(event);
    return FALSE;
}

gboolean GtkShellWindow::on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->end_grab();
    return FALSE;
}

// While the seat is grabbed, a press anywhere outside our windows arrives here with coordinates
// outside the window: the user clicked elsewhere, which is what losing the focus means for a menu.
gboolean GtkShellWindow::on_button_press(GtkWidget* widget, GdkEventButton* press, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!self->grabbed_ || press->window != gtk_widget_get_window(widget)) return FALSE;
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    if (press->x >= 0 && press->y >= 0 && press->x < width && press->y < height) return FALSE;
    self->lose_focus_to_press();
    return TRUE;
}

void GtkShellWindow::on_any_event(GdkEvent* event, gpointer) {
    if (event->type == GDK_BUTTON_PRESS && seat_holder_ && event->button.window) {
        GtkShellWindow* holder = seat_holder_;
        if (gdk_window_get_toplevel(event->button.window) != gtk_widget_get_window(holder->window_))
            holder->lose_focus_to_press();
    }
    // The press itself goes on to the window it was made on.
    gtk_main_do_event(event);
}

void GtkShellWindow::lose_focus_to_press() {
    end_grab();
    WindowEvent event;
    event.kind = WindowEventKind::focused;
    event.focused = false;
    send_event(event);
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->process_alive_ = false;
    self->painted_ = false;
}

// Every download of the window's web view passes here; only what the page hands over is kept.
void GtkShellWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const auto& downloads = self->options_.downloads;
    if (!uri || !downloads.accepts || !downloads.accepts(uri)) {
        webkit_download_cancel(download);
        return;
    }
    auto state = std::make_shared<PageDownload>();
    state->download = download;
    state->downloads = downloads;
    state->alive = self->app_.alive();
    state->parent = self->window_;
    g_object_add_weak_pointer(G_OBJECT(self->window_), reinterpret_cast<gpointer*>(&state->parent));
    connect_download(download, "decide-destination", &on_download_destination, state);
    connect_download(download, "failed", &on_download_failed, state);
    connect_download(download, "finished", &on_download_finished, state);
}

struct LeaveDialog {
    WebKitScriptDialog* question = nullptr;  // a reference
    bool leave = false;
};

// The page asks before it is left: the window's own question, answered without holding the loop.
gboolean GtkShellWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* question, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (webkit_script_dialog_get_dialog_type(question) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
        !self->options_.leave_question)
        return FALSE;
    const LeaveQuestion& texts = *self->options_.leave_question;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(self->window_),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", texts.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.detail.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.stay.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.leave.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(GTK_WINDOW(self->window_)));
    auto* pending = new LeaveDialog{webkit_script_dialog_ref(question)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer held) {
                         static_cast<LeaveDialog*>(held)->leave = response == GTK_RESPONSE_ACCEPT;
                         gtk_widget_destroy(GTK_WIDGET(shown));
                     }),
                     pending);
    // Answered, closed or gone with its window: the page learns the answer once, staying unless told.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer held) {
                         std::unique_ptr<LeaveDialog> answered(static_cast<LeaveDialog*>(held));
                         webkit_script_dialog_confirm_set_confirmed(answered->question, answered->leave);
                         webkit_script_dialog_close(answered->question);
                         webkit_script_dialog_unref(answered->question);
                     }),
                     pending);
    gtk_widget_show(dialog);
    return TRUE;
}

gboolean GtkShellWindow::on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->committed_ && self->process_alive_) self->painted_ = true;
    return FALSE;
}

gboolean GtkShellWindow::on_property(GtkWidget*, GdkEventProperty* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
        self->frame_extents_read_ = false;
        self->frame_extents_.reset();
    }
    return FALSE;
}

const std::optional<GtkShellWindow::FrameExtents>& GtkShellWindow::frame_extents() const {
    if (frame_extents_read_) return frame_extents_;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return frame_extents_;
    frame_extents_read_ = true;
    GdkDisplay* display = gtk_widget_get_display(window_);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int status = XGetWindowProperty(x, GDK_WINDOW_XID(gdk),
                                          gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4,
                                          False, XA_CARDINAL, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (status == Success && data && format == 32 && count == 4) {
        const auto* values = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
        const int factor = std::max(1, gtk_widget_get_scale_factor(window_));
        frame_extents_ = FrameExtents{static_cast<int>(values[0]) / factor, static_cast<int>(values[1]) / factor,
                                      static_cast<int>(values[2]) / factor, static_cast<int>(values[3]) / factor};
    }
    if (data) XFree(data);
    return frame_extents_;
}

void GtkShellWindow::apply_style() {
    std::string css;
    if (background_) {
        // Without an alpha-capable visual a translucent colour would be drawn over garbage.
        const double alpha = rgba_visual_ ? background_->alpha / 255.0 : 1.0;
        char colour[96];
        std::snprintf(colour, sizeof colour, "rgba(%u,%u,%u,%.4f)", background_->red, background_->green,
                      background_->blue, alpha);
        css += std::string("window { background-color: ") + colour + "; background-image: none; }\n";
    }
    if (!options_.shadow) css += "decoration { box-shadow: none; margin: 0; border: none; }\n";
    gtk_css_provider_load_from_data(style_, css.c_str(), static_cast<gssize>(css.size()), nullptr);
}

bool GtkShellWindow::set_background(Color color) {
    if (destroyed_) return false;
    if (!rgba_visual_) color.alpha = 255;
    if (background_ && *background_ == color) return true;
    background_ = color;
    apply_style();
    const GdkRGBA rgba{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return true;
}

void GtkShellWindow::set_size(int width, int height) {
    if (destroyed_) return;
    const int factor = std::max(1, gtk_widget_get_scale_factor(window_));
    int logical_width = std::max(1, width / factor), logical_height = std::max(1, height / factor);
    // The window manager's frame is part of the outer size but not of the size GTK sets.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && options_.decorations && gtk_widget_get_mapped(window_)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        logical_width = std::max(1, logical_width - std::max(0, frame.width - gdk_window_get_width(gdk)));
        logical_height = std::max(1, logical_height - std::max(0, frame.height - gdk_window_get_height(gdk)));
    }
    if (!options_.resizable) gtk_widget_set_size_request(window_, logical_width, logical_height);
    gtk_window_resize(GTK_WINDOW(window_), logical_width, logical_height);
}

bool GtkShellWindow::set_shape(const std::vector<Rect>& region) {
    if (destroyed_) return false;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    const auto id = static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk));
    if (shape_ && *shape_ == region && shape_window_ == id) return true;
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (!gdk_display_supports_shapes(display)) return false;
    // Straight to the X server: GDK keeps a top-level window's bounding shape to itself.
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::vector<XRectangle> rects;
    rects.reserve(region.size());
    for (const auto& rect : region) {
        if (rect.width <= 0 || rect.height <= 0) continue;
        rects.push_back(XRectangle{static_cast<short>(std::clamp(rect.x, -32768, 32767)),
                                   static_cast<short>(std::clamp(rect.y, -32768, 32767)),
                                   static_cast<unsigned short>(std::min(rect.width, 65535)),
                                   static_cast<unsigned short>(std::min(rect.height, 65535))});
    }
    const bool input = gdk_display_supports_input_shapes(display);
    for (const int kind : {ShapeBounding, ShapeInput}) {
        if (kind == ShapeInput && !input) continue;
        if (region.empty())
            XShapeCombineMask(x, GDK_WINDOW_XID(gdk), kind, 0, 0, 0, ShapeSet);
        else
            XShapeCombineRectangles(x, GDK_WINDOW_XID(gdk), kind, 0, 0, rects.data(), static_cast<int>(rects.size()),
                                    ShapeSet, Unsorted);
    }
    XFlush(x);
    shape_ = region;
    shape_window_ = id;
    return true;
}

void GtkShellWindow::present_focused() {
    if (destroyed_) return;
    grab_wanted_ = true;
    grab_attempts_ = 0;
    gtk_widget_show(window_);
    focus();
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (gtk_widget_get_mapped(window_)) start_grab();  // else once it is mapped
}

void GtkShellWindow::start_grab() {
    if (destroyed_ || !grab_wanted_ || grabbed_ || grab_retry_) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    if (!gdk || !seat) return;
    // Owner events: our own windows get their events as usual; everything else comes to this one.
    const GdkGrabStatus status = gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr,
                                               nullptr);
    if (status == GDK_GRAB_SUCCESS) {
        grabbed_ = true;
        seat_holder_ = this;
        return;
    }
    // Another client may still hold the pointer (the tray host until the button is released):
    // asked again for 5 s.
    if (++grab_attempts_ <= 100) grab_retry_ = g_timeout_add(50, &GtkShellWindow::on_grab_retry, this);
}

gboolean GtkShellWindow::on_grab_retry(gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->grab_retry_ = 0;
    if (gtk_widget_get_mapped(self->window_)) self->start_grab();
    return G_SOURCE_REMOVE;
}

// Another grab of this process took the seat over: ours is gone, and a later hide has nothing to end.
gboolean GtkShellWindow::on_grab_broken(GtkWidget*, GdkEventGrabBroken* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event->implicit) return FALSE;
    self->grabbed_ = false;
    if (seat_holder_ == self) seat_holder_ = nullptr;
    return FALSE;
}

void GtkShellWindow::end_grab() {
    grab_wanted_ = false;
    if (grab_retry_) {
        g_source_remove(grab_retry_);
        grab_retry_ = 0;
    }
    if (!grabbed_) return;
    grabbed_ = false;
    if (seat_holder_ == this) seat_holder_ = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_))) gdk_seat_ungrab(seat);
}

bool GtkShellWindow::raise_above() {
    if (destroyed_) return false;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    if (!gtk_widget_get_mapped(window_)) return true;  // kept above from when it is mapped
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The window manager restacks on our behalf, as a pager asks, which never changes the focus.
    if (gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_RESTACK_WINDOW"))) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = GDK_WINDOW_XID(gdk);
        message.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_RESTACK_WINDOW");
        message.xclient.format = 32;
        message.xclient.data.l[0] = 2;  // from a pager: applied as asked
        message.xclient.data.l[1] = 0;  // no sibling: the top of its layer
        message.xclient.data.l[2] = Above;
        XSendEvent(x, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &message);
        XFlush(x);
    } else {
        gdk_window_raise(gdk);
    }
    return true;
}

}  // namespace

base::Expected<std::unique_ptr<Application>, std::string> create_application(Handlers handlers) {
    if (!gtk_init_check(nullptr, nullptr)) return base::fail(std::string("No display is available."));
    gdk_event_handler_set(&GtkShellWindow::on_any_event, nullptr, nullptr);
    return std::unique_ptr<Application>(std::make_unique<ShellApplication>(std::move(handlers)));
}

}  // namespace platform::shell
