// The tray icon as an XEmbed icon in an X system tray, for sessions whose tray has no
// StatusNotifierWatcher (stand-alone trays and older panels). GtkStatusIcon speaks the tray
// protocol and gives what the program needs of a click: the button, press or release, and the
// position on the screen; it is deprecated in GTK 3 but present in every GTK 3 release.
#include "tray_hosts.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace platform::tray {
namespace {

// The image as a pixbuf of its own bytes.
GdkPixbuf* status_icon_pixbuf(const Image& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

struct StatusIconEvents {
    EventHandler on_event;
};

gboolean status_icon_button(GtkStatusIcon*, GdkEventButton* button, gpointer data) {
    IconEvent event;
    switch (button->button) {
        case 1: event.button = Button::left; break;
        case 2: event.button = Button::middle; break;
        case 3: event.button = Button::right; break;
        default: return FALSE;
    }
    switch (button->type) {
        case GDK_BUTTON_PRESS: event.state = ButtonState::down; break;
        case GDK_2BUTTON_PRESS:
            event.kind = EventKind::double_click;
            event.state = ButtonState::down;
            break;
        case GDK_BUTTON_RELEASE: event.state = ButtonState::up; break;
        default: return FALSE;
    }
    // GDK speaks in logical pixels; the program places its windows in physical ones.
    const int scale = button->window ? gdk_window_get_scale_factor(button->window) : 1;
    event.x = button->x_root * scale;
    event.y = button->y_root * scale;
    // A copy: the handler may drop the icon, and with it `data`.
    const EventHandler handler = static_cast<StatusIconEvents*>(data)->on_event;
    if (handler) handler(event);
    return TRUE;
}

class StatusIcon final : public TrayIcon {
public:
    StatusIcon(std::string_view tooltip, const Image& image, EventHandler on_event)
        : events_(std::make_unique<StatusIconEvents>(StatusIconEvents{std::move(on_event)})) {
        GdkPixbuf* pixbuf = status_icon_pixbuf(image);
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_title(icon_, std::string(tooltip).c_str());
        gtk_status_icon_set_tooltip_text(icon_, std::string(tooltip).c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(status_icon_button), events_.get());
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(status_icon_button), events_.get());
    }
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;
    ~StatusIcon() override {
        g_signal_handlers_disconnect_by_data(icon_, events_.get());
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
    }

    bool set_image(const Image& image) override {
        if (!image_is_whole(image)) return false;
        GdkPixbuf* pixbuf = status_icon_pixbuf(image);
        gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
        g_object_unref(pixbuf);
        return true;
    }
    bool set_tooltip(std::string_view text) override {
        gtk_status_icon_set_tooltip_text(icon_, std::string(text).c_str());
        return true;
    }
    // The tray passes every click on: the program opens its own menu window.
    bool set_menu(const std::vector<MenuEntry>&) override { return true; }
    Host host() const override { return Host::xembed; }

private:
    std::unique_ptr<StatusIconEvents> events_;
    GtkStatusIcon* icon_ = nullptr;
};

}  // namespace

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x_display = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    return XGetSelectionOwner(x_display, XInternAtom(x_display, selection.c_str(), False)) != None;
}

std::unique_ptr<TrayIcon> create_status_icon(std::string_view tooltip, const Image& image, EventHandler on_event) {
    return std::make_unique<StatusIcon>(tooltip, image, std::move(on_event));
}

}  // namespace platform::tray

G_GNUC_END_IGNORE_DEPRECATIONS
