// The desktop probe on an XCB connection of its own: the window manager's stacking list and window
// states (EWMH), frames found by translating each client window to the root, and the root
// window's pixels. XCB requests are pipelined: each question sends all its requests before it waits
// for the first answer. One mutex keeps the questions of several threads apart.
#include "platform/desktop_probe.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

namespace platform::desktop {
namespace {

constexpr std::uint32_t max_stacked = 1024;
constexpr std::uint32_t all_desktops = 0xFFFFFFFF;

template <typename Reply>
struct Freed {
    Reply* reply = nullptr;
    explicit Freed(Reply* r) : reply(r) {}
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    ~Freed() { std::free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

enum AtomIndex : std::size_t {
    client_list_stacking,
    wm_state,
    wm_state_hidden,
    wm_state_above,
    wm_desktop,
    current_desktop,
    frame_extents,
    atom_count,
};

constexpr std::array<std::string_view, atom_count> atom_names{
    "_NET_CLIENT_LIST_STACKING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
    "_NET_WM_DESKTOP",           "_NET_CURRENT_DESKTOP", "_NET_FRAME_EXTENTS",
};

// What the probe learns of one managed window.
struct Managed {
    xcb_window_t id = 0;
    bool viewable = false;
    bool hidden = false;
    bool above = false;
    bool cloaked = false;
    std::optional<shell::Rect> frame;
};

bool holds(const shell::Rect& area, shell::Point point) {
    return point.x >= area.x && point.y >= area.y && point.x - area.x < area.width && point.y - area.y < area.height;
}

// The lowest `bits` set in a mask, counted from its lowest set bit: how a colour channel sits in a pixel.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Channel(std::uint32_t m) : mask(m) {
        if (!m) return;
        while (!((m >> shift) & 1u)) ++shift;
        while (((m >> (shift + bits)) & 1u) && shift + bits < 32) ++bits;
    }
    std::uint8_t read(std::uint32_t pixel) const {
        if (!bits) return 0;
        const std::uint32_t value = (pixel & mask) >> shift;
        if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
        // Fewer than 8 bits: spread them over the byte.
        const std::uint32_t max = (1u << bits) - 1;
        return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
    }
};

class X11DesktopProbe final : public DesktopProbe {
public:
    X11DesktopProbe(xcb_connection_t* connection, xcb_screen_t* screen) : connection_(connection), screen_(screen) {
        std::array<xcb_intern_atom_cookie_t, atom_count> cookies{};
        for (std::size_t i = 0; i < atom_count; ++i)
            cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(atom_names[i].size()),
                                         atom_names[i].data());
        for (std::size_t i = 0; i < atom_count; ++i) {
            Freed reply(xcb_intern_atom_reply(connection_, cookies[i], nullptr));
            atoms_[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        }
    }
    ~X11DesktopProbe() override { xcb_disconnect(connection_); }

    base::Expected<std::vector<StackedWindow>, std::string> windows_above(std::uint64_t window) override {
        std::lock_guard lock(mutex_);
        const Drain drain{connection_};
        auto stacking = stacking_list();
        if (!stacking) return base::fail(std::move(stacking.error()));
        const auto ours = std::find(stacking->begin(), stacking->end(), static_cast<xcb_window_t>(window));
        if (ours == stacking->end()) return base::fail(std::string("The window is not in the stacking list."));
        const std::vector<xcb_window_t> higher(ours + 1, stacking->end());
        std::vector<StackedWindow> out;
        const auto described = describe(higher);
        for (auto it = described.rbegin(); it != described.rend(); ++it) {
            if (it->hidden || it->above || !it->frame) continue;
            // A window on another desktop is unmapped by the window manager: it is there but not shown.
            if (!it->viewable && !it->cloaked) continue;
            out.push_back(StackedWindow{it->id, *it->frame, it->cloaked});
        }
        return out;
    }

    std::optional<std::uint64_t> window_at(shell::Point point) override {
        std::lock_guard lock(mutex_);
        const Drain drain{connection_};
        auto stacking = stacking_list();
        if (!stacking) return std::nullopt;
        const auto described = describe(*stacking);
        for (auto it = described.rbegin(); it != described.rend(); ++it)
            if (it->viewable && !it->hidden && !it->cloaked && it->frame && holds(*it->frame, point)) return it->id;
        return std::nullopt;
    }

    base::Expected<std::vector<shell::Color>, std::string> pixels(shell::Rect area) override {
        std::lock_guard lock(mutex_);
        if (area.width <= 0 || area.height <= 0) return std::vector<shell::Color>{};
        if (area.x < 0 || area.y < 0 || static_cast<long long>(area.x) + area.width > screen_->width_in_pixels ||
            static_cast<long long>(area.y) + area.height > screen_->height_in_pixels)
            return base::fail(std::string("The area is not on the screen."));
        const xcb_visualtype_t* visual = root_visual();
        if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
            return base::fail(std::string("The screen does not use true colour."));
        if (screen_->root_depth != 24 && screen_->root_depth != 32)
            return base::fail(std::string("The screen's depth is not 24 or 32 bits."));
        const int bits_per_pixel = pixmap_bits_per_pixel(screen_->root_depth);
        if (bits_per_pixel != 24 && bits_per_pixel != 32)
            return base::fail(std::string("The screen's pixel format is not readable."));
        const int bytes_per_pixel = bits_per_pixel / 8;
        const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
        const bool big_endian = xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
        const int pad = xcb_get_setup(connection_)->bitmap_format_scanline_pad;

        std::vector<shell::Color> out;
        out.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
        // Large areas go in bands, so that no reply outgrows the request limits.
        const int band = std::max(1, std::min(area.height, (1 << 22) / std::max(1, area.width * bytes_per_pixel)));
        for (int top = 0; top < area.height; top += band) {
            const int rows = std::min(band, area.height - top);
            xcb_generic_error_t* error = nullptr;
            Freed image(xcb_get_image_reply(
                connection_,
                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(area.x),
                              static_cast<std::int16_t>(area.y + top), static_cast<std::uint16_t>(area.width),
                              static_cast<std::uint16_t>(rows), ~0u),
                &error));
            std::free(error);
            if (!image) return base::fail(std::string("The screen could not be read."));
            const std::uint8_t* data = xcb_get_image_data(image.reply);
            const int length = xcb_get_image_data_length(image.reply);
            const int row_bits = area.width * bits_per_pixel;
            const int stride = ((row_bits + pad - 1) / pad) * pad / 8;
            if (length < stride * rows) return base::fail(std::string("The screen answered too few pixels."));
            for (int row = 0; row < rows; ++row) {
                const std::uint8_t* line = data + static_cast<std::ptrdiff_t>(row) * stride;
                for (int column = 0; column < area.width; ++column) {
                    const std::uint8_t* at = line + column * bytes_per_pixel;
                    std::uint32_t pixel = 0;
                    for (int b = 0; b < bytes_per_pixel; ++b) {
                        const std::uint32_t byte = big_endian ? at[b] : at[bytes_per_pixel - 1 - b];
                        pixel = (pixel << 8) | byte;
                    }
                    out.push_back(shell::Color{red.read(pixel), green.read(pixel), blue.read(pixel), 255});
                }
            }
        }
        return out;
    }

private:
    // The errors of windows that went away while asked about arrive as events, which nobody reads:
    // dropped after every question, so that they do not pile up.
    struct Drain {
        xcb_connection_t* connection;
        ~Drain() {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
        }
    };

    base::Expected<std::vector<xcb_window_t>, std::string> stacking_list() {
        Freed reply(xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, screen_->root, atoms_[client_list_stacking], XCB_ATOM_WINDOW, 0, max_stacked),
            nullptr));
        if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW)
            return base::fail(std::string("The window manager offers no stacking list."));
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.reply));
        const int count = xcb_get_property_value_length(reply.reply) / 4;
        return std::vector<xcb_window_t>(ids, ids + count);
    }

    std::optional<std::uint32_t> shown_desktop() {
        Freed reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, screen_->root, atoms_[current_desktop], XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.reply) < 4) return std::nullopt;
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
    }

    // States, desktops and frames of the windows, in the order given; every request is sent before
    // the first answer is read.
    std::vector<Managed> describe(const std::vector<xcb_window_t>& windows) {
        struct Cookies {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t state, desktop, extents;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
        };
        const auto desktop_now = shown_desktop();
        std::vector<Cookies> cookies;
        cookies.reserve(windows.size());
        for (const xcb_window_t id : windows) {
            cookies.push_back(Cookies{
                xcb_get_window_attributes(connection_, id),
                xcb_get_property(connection_, 0, id, atoms_[wm_state], XCB_ATOM_ATOM, 0, 64),
                xcb_get_property(connection_, 0, id, atoms_[wm_desktop], XCB_ATOM_CARDINAL, 0, 1),
                xcb_get_property(connection_, 0, id, atoms_[frame_extents], XCB_ATOM_CARDINAL, 0, 4),
                xcb_get_geometry(connection_, id),
                xcb_translate_coordinates(connection_, id, screen_->root, 0, 0),
            });
        }
        std::vector<Managed> out;
        out.reserve(windows.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            Managed managed;
            managed.id = windows[i];
            const Cookies& c = cookies[i];
            if (Freed attributes(xcb_get_window_attributes_reply(connection_, c.attributes, nullptr)); attributes)
                managed.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            if (Freed state(xcb_get_property_reply(connection_, c.state, nullptr)); state && state->format == 32) {
                const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.reply));
                const int count = xcb_get_property_value_length(state.reply) / 4;
                for (int k = 0; k < count; ++k) {
                    managed.hidden = managed.hidden || atoms[k] == atoms_[wm_state_hidden];
                    managed.above = managed.above || atoms[k] == atoms_[wm_state_above];
                }
            }
            if (Freed desktop(xcb_get_property_reply(connection_, c.desktop, nullptr));
                desktop && desktop->format == 32 && xcb_get_property_value_length(desktop.reply) >= 4 && desktop_now) {
                const auto on = *static_cast<const std::uint32_t*>(xcb_get_property_value(desktop.reply));
                managed.cloaked = on != all_desktops && on != *desktop_now;
            }
            std::array<std::uint32_t, 4> extents{};  // left, right, top, bottom
            if (Freed frame(xcb_get_property_reply(connection_, c.extents, nullptr));
                frame && frame->format == 32 && xcb_get_property_value_length(frame.reply) >= 16) {
                const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(frame.reply));
                std::copy(values, values + 4, extents.begin());
            }
            Freed geometry(xcb_get_geometry_reply(connection_, c.geometry, nullptr));
            Freed origin(xcb_translate_coordinates_reply(connection_, c.origin, nullptr));
            if (geometry && origin) {
                const int left = static_cast<int>(extents[0]), right = static_cast<int>(extents[1]);
                const int top = static_cast<int>(extents[2]), bottom = static_cast<int>(extents[3]);
                managed.frame = shell::Rect{origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                                            geometry->height + top + bottom};
            }
            out.push_back(managed);
        }
        return out;
    }

    const xcb_visualtype_t* root_visual() const {
        for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem; xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == screen_->root_visual) return visuals.data;
        return nullptr;
    }

    int pixmap_bits_per_pixel(int depth) const {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
            if (formats.data->depth == depth) return formats.data->bits_per_pixel;
        return 0;
    }

    std::mutex mutex_;
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::array<xcb_atom_t, atom_count> atoms_{};
};

}  // namespace

base::Expected<std::unique_ptr<DesktopProbe>, std::string> open_x11_desktop_probe() {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return base::fail(std::string("The display could not be opened."));
    }
    xcb_screen_t* screen = nullptr;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; roots.rem; xcb_screen_next(&roots), ++i)
        if (i == screen_number) screen = roots.data;
    if (!screen) {
        xcb_disconnect(connection);
        return base::fail(std::string("The display has no such screen."));
    }
    return std::unique_ptr<DesktopProbe>(std::make_unique<X11DesktopProbe>(connection, screen));
}

}  // namespace platform::desktop
