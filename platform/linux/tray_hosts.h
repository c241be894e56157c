#pragma once
// The two tray hosts the icon can live in, as install_icon chooses between them: a
// StatusNotifierItem on the session bus, or an XEmbed icon in an X system tray. Internal to the GTK
// platform target; everything here belongs to the main thread.
#include "platform/tray.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::tray {

// Whether the image has pixels and holds exactly width × height of them.
bool image_is_whole(const Image& image);

// Whether a StatusNotifierWatcher owns its name on the bus (one question to the bus daemon).
bool status_notifier_watcher_present(GDBusConnection* bus);
// Whether the watcher says a host shows its items (false when it cannot be asked).
bool status_notifier_host_registered(GDBusConnection* bus);
// The item on `bus`; it registers with every watcher that appears, for as long as it lives.
// Fails when the connection carries an item already.
base::Expected<std::unique_ptr<TrayIcon>, std::string> create_status_notifier_item(shell::Application& app,
                                                                                    GDBusConnection* bus,
                                                                                    std::string_view tooltip,
                                                                                    const Image& image,
                                                                                    EventHandler on_event);

// Whether a system tray owns the X selection of the default screen (false without an X display).
bool xembed_tray_present();
std::unique_ptr<TrayIcon> create_status_icon(std::string_view tooltip, const Image& image, EventHandler on_event);

}  // namespace platform::tray
