#pragma once
// What the window and probe tests share: the display check, pumping the main loop until something
// happened, a shell whose windows serve small pages, and an XCB connection of the test's own that
// reads back what the X server and the window manager know.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell_gui {

using namespace std::chrono_literals;

inline std::optional<std::string> missing_display() {
    const char* value = std::getenv("DISPLAY");
    if (!value || !*value) return "no display: DISPLAY is not set (scripts/test-display provides one)";
    xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
    const bool ok = probe && !xcb_connection_has_error(probe);
    if (probe) xcb_disconnect(probe);
    if (ok) return std::nullopt;
    return "no display: DISPLAY=" + std::string(value) + " does not open";
}

inline bool display_promised() {
    const char* value = std::getenv("SORVANE_TEST_DISPLAY");
    return value && std::string_view(value) == "1";
}

#define SHELL_GUI_NEED_DISPLAY()                                                                           \
    do {                                                                                                   \
        if (auto missing = ::shell_gui::missing_display()) {                                               \
            if (::shell_gui::display_promised()) FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised one"; \
            GTEST_SKIP() << *missing;                                                                      \
        }                                                                                                  \
    } while (false)

// Runs the default main loop until `done` holds or `limit` passes; whether it held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() >= deadline; }, span + 1s);
}

// Serves pages by path on the pages' origin; a path listed in `hanging` is never answered while
// the server lives.
struct PageServer {
    std::map<std::string, std::string> pages;
    std::vector<std::string> hanging;
    std::vector<platform::shell::Responder> held;

    platform::shell::ResourceHandler handler() {
        return [this](platform::shell::ResourceRequest request, platform::shell::Responder responder) {
            std::string path = request.uri.substr(std::string(platform::shell::origin).size());
            if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);
            for (const auto& hang : hanging)
                if (path == hang) {
                    held.push_back(std::move(responder));
                    return;
                }
            platform::shell::ResourceResponse response;
            const auto found = pages.find(path);
            response.status = found == pages.end() ? 404 : 200;
            response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
            response.body = found == pages.end() ? std::string("Not found.") : found->second;
            responder.respond(std::move(response));
        };
    }
};

inline std::string page_url(std::string_view path) { return std::string(platform::shell::origin) + std::string(path); }

// An XCB connection of the test's own.
class XConnection {
public:
    XConnection() {
        connection_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~XConnection() { xcb_disconnect(connection_); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    xcb_screen_t* screen() const { return screen_; }

    xcb_atom_t atom(std::string_view name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    // The 32-bit values of a window's property.
    std::vector<std::uint32_t> cardinals(xcb_window_t window, std::string_view name, xcb_atom_t type) {
        std::vector<std::uint32_t> out;
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(name), type, 0, 4096), nullptr);
        if (reply && reply->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

    // The window manager's stacking list, bottom first.
    std::vector<std::uint32_t> stacking() { return cardinals(root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW); }

    // Whether `upper` is stacked above `lower` in the window manager's list.
    bool stacked_above(std::uint32_t upper, std::uint32_t lower) {
        const auto list = stacking();
        std::optional<std::size_t> up, low;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i] == upper) up = i;
            if (list[i] == lower) low = i;
        }
        return up && low && *up > *low;
    }

    bool has_state(xcb_window_t window, std::string_view state) {
        for (const auto value : cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM))
            if (value == atom(state)) return true;
        return false;
    }

    xcb_window_t input_focus() {
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t focus = reply ? reply->focus : 0;
        std::free(reply);
        return focus;
    }

    // Whether `window` or one of its descendants has the keyboard focus.
    bool focus_within(xcb_window_t window) {
        for (xcb_window_t at = input_focus(); at && at != root();) {
            if (at == window) return true;
            auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr);
            if (!tree) return false;
            at = tree->parent;
            std::free(tree);
        }
        return false;
    }

    // The rectangle on the screen of the window's frame: its ancestor just below the root.
    std::optional<platform::shell::Rect> frame_of(xcb_window_t window) {
        xcb_window_t at = window;
        for (int depth = 0; depth < 16; ++depth) {
            auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr);
            if (!tree) return std::nullopt;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == root()) break;
            at = parent;
        }
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, at), nullptr);
        if (!geometry) return std::nullopt;
        const platform::shell::Rect out{geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                                        geometry->height + 2 * geometry->border_width};
        std::free(geometry);
        return out;
    }

    // A pixel of the screen, root coordinates.
    std::optional<platform::shell::Color> pixel(int x, int y) {
        auto* image = xcb_get_image_reply(connection_,
                                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(x),
                                                        static_cast<std::int16_t>(y), 1, 1, ~0u),
                                          nullptr);
        if (!image) return std::nullopt;
        const std::uint8_t* data = xcb_get_image_data(image);
        // Xvfb's 24-bit TrueColor screen: blue, green, red, pad in memory.
        platform::shell::Color colour{data[2], data[1], data[0], 255};
        std::free(image);
        return colour;
    }

    // Whether another client could grab the pointer now; the grab is released at once. Asked in a
    // loop, it holds the pointer part of the time itself: see seat_taken.
    bool pointer_grabbable() {
        auto* reply = xcb_grab_pointer_reply(
            connection_,
            xcb_grab_pointer(connection_, 0, root(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        if (ok) xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        return ok;
    }

    // Waits until someone else holds the pointer (true) or nobody does (false), asking only every
    // 100 ms so that the probe's own grab does not keep a grabbing window out.
    bool seat_taken(bool taken, std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (pointer_grabbable() != taken) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            const auto pause = std::chrono::steady_clock::now() + 100ms;
            pump_until([&] { return std::chrono::steady_clock::now() >= pause; }, 1s);
        }
    }

    void warp_pointer(int x, int y) {
        xcb_warp_pointer(connection_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        xcb_aux_sync();
    }

    void set_root_text(std::string_view name, std::optional<std::string_view> text) {
        if (text)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root(), atom(name), XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(text->size()), text->data());
        else
            xcb_delete_property(connection_, root(), atom(name));
        xcb_aux_sync();
    }

    // Waits until the server handled every request so far.
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// Runs a shell command with the main loop going, so that the windows answer meanwhile.
inline int run_pumping(const std::string& command) {
    int status = -1;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        status = std::system(command.c_str());
        done = true;
    });
    pump_until([&] { return done.load(); }, 30s);
    runner.join();
    return status;
}

}  // namespace shell_gui
