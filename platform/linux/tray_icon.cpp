// Where the tray icon goes: the session's StatusNotifierWatcher when one runs (desktops of today
// and the tray programs that speak the protocol), else the X system tray, else nowhere.
#include "tray_hosts.h"

#include <utility>

namespace platform::tray {

base::Expected<std::unique_ptr<TrayIcon>, std::string> install_icon(shell::Application& app, std::string_view tooltip,
                                                                    const Image& image, EventHandler on_event) {
    if (!image_is_whole(image)) return base::fail(std::string("The tray icon's image does not match its size."));
    std::string refused;
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        const bool watched = status_notifier_watcher_present(bus);
        base::Expected<std::unique_ptr<TrayIcon>, std::string> item = base::fail(std::string());
        if (watched) item = create_status_notifier_item(app, bus, tooltip, image, on_event);
        g_object_unref(bus);
        if (watched && item) return item;
        if (watched) refused = std::move(item.error());
    } else {
        g_error_free(error);
    }
    if (xembed_tray_present()) return create_status_icon(tooltip, image, std::move(on_event));
    if (!refused.empty()) return base::fail(std::move(refused));
    return base::fail(std::string(no_host_message));
}

}  // namespace platform::tray
