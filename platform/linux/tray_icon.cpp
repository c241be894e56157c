// Where the tray icon goes: the session's StatusNotifierWatcher when one runs with a host (desktops
// of today and the tray programs that speak the protocol), else the X system tray, else a watcher
// whose host may come later, else nowhere.
#include "tray_hosts.h"

#include <utility>

namespace platform::tray {

base::Expected<std::unique_ptr<TrayIcon>, std::string> install_icon(shell::Application& app, std::string_view tooltip,
                                                                    const Image& image, EventHandler on_event) {
    if (!image_is_whole(image)) return base::fail(std::string("The tray icon's image does not match its size."));
    // A watcher without a host shows nothing: the X system tray, when there is one, is taken first.
    const bool xembed = xembed_tray_present();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) g_error_free(error);
    const bool watched = bus && status_notifier_watcher_present(bus);
    const bool hosted = watched && status_notifier_host_registered(bus);
    std::string refused;
    if (watched && (hosted || !xembed)) {
        auto item = create_status_notifier_item(app, bus, tooltip, image, on_event);
        g_object_unref(bus);
        if (item) return item;
        refused = std::move(item.error());
    } else if (bus) {
        g_object_unref(bus);
    }
    if (xembed) return create_status_icon(tooltip, image, std::move(on_event));
    if (!refused.empty()) return base::fail(std::move(refused));
    return base::fail(std::string(no_host_message));
}

}  // namespace platform::tray
