// The tray icon as a StatusNotifierItem on the session bus. The item is an object of our own at
// /StatusNotifierItem under a well-known name of its own; the watcher hands it to the tray hosts,
// which read its properties and call its methods with the pointer's position. It carries a picture
// and a tooltip. A host that calls ContextMenu gets the program's own menu window there; a host
// that draws the menu itself (GNOME's) reads it at the item's Menu path, a com.canonical.dbusmenu
// object kept by libdbusmenu, and a chosen entry comes back as an event with its id. Every GDBus
// callback runs on the main context of the main thread.
#include "platform/shell.h"
#include "tray_hosts.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

namespace platform::tray {
namespace {

constexpr const char* sni_interface = "org.kde.StatusNotifierItem";
constexpr const char* sni_path = "/StatusNotifierItem";
constexpr const char* sni_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* sni_watcher_path = "/StatusNotifierWatcher";
// The menu's object, beside the item's on the same connection.
constexpr const char* sni_menu_path = "/MenuBar";
// The bus daemon answers at once; a watcher that hangs costs its own call only, which is asynchronous.
constexpr int sni_daemon_timeout_ms = 2000;
constexpr int sni_register_timeout_ms = 5000;

constexpr const char* sni_introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
  </interface>
</node>)xml";

// Everything the bus callbacks reach. The item object owns it; every callback holds its own
// reference, so a callback that outlives the item (a reply in flight, an event handler that drops
// the icon) still finds it.
struct SniState {
    shell::Application* app = nullptr;
    GDBusConnection* bus = nullptr;
    std::string bus_name;
    std::string title;
    std::string tooltip;
    Image image;
    EventHandler on_event;
    GCancellable* pending = g_cancellable_new();  // the registration calls in flight
    DbusmenuServer* menu = nullptr;               // the host-drawn menu
    bool alive = true;
    bool name_owned = false;
    bool watcher_present = false;

    ~SniState() {
        if (menu) g_object_unref(menu);
        g_object_unref(pending);
        if (bus) g_object_unref(bus);
    }
};
using SniStateRef = std::shared_ptr<SniState>;
using SniStateWeak = std::weak_ptr<SniState>;

// A reference handed to GDBus as user data, freed by GDBus with sni_release.
gpointer sni_hold(const SniStateRef& state) { return new SniStateRef(state); }
void sni_release(gpointer data) { delete static_cast<SniStateRef*>(data); }
const SniStateRef& sni_state(gpointer data) { return *static_cast<SniStateRef*>(data); }

// The image as the protocol carries it: ARGB32 in network byte order, so A, R, G, B a pixel.
GVariant* sni_pixmaps(const Image& image) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    if (image.width > 0 && image.height > 0) {
        std::string argb(image.rgba.size(), '\0');
        for (std::size_t at = 0; at + 3 < image.rgba.size(); at += 4) {
            argb[at] = static_cast<char>(image.rgba[at + 3]);
            argb[at + 1] = static_cast<char>(image.rgba[at]);
            argb[at + 2] = static_cast<char>(image.rgba[at + 1]);
            argb[at + 3] = static_cast<char>(image.rgba[at + 2]);
        }
        g_variant_builder_add(&pixmaps, "(ii@ay)", image.width, image.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&pixmaps);
}

GVariant* sni_tooltip(const std::string& text) {
    GVariantBuilder no_pixmaps;
    g_variant_builder_init(&no_pixmaps, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &no_pixmaps, text.c_str(), "");
}

GVariant* sni_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                           gpointer data) {
    const SniState& state = *sni_state(data);
    const std::string_view property(name);
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string("velloran-sorvane");
    if (property == "Title") return g_variant_new_string(state.title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "IconName") return g_variant_new_string("");
    if (property == "IconPixmap") return sni_pixmaps(state.image);
    if (property == "ToolTip") return sni_tooltip(state.tooltip);
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(sni_menu_path);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
}

void sni_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data) {
    const SniStateRef state = sni_state(data);  // our own reference: the handler may drop the icon
    const std::string_view name(method);
    IconEvent event;
    if (name == "Activate") {
        event.button = Button::left;
        event.state = ButtonState::up;
    } else if (name == "ContextMenu") {
        event.button = Button::right;
        event.state = ButtonState::down;
    } else if (name == "SecondaryActivate") {
        event.button = Button::middle;
        event.state = ButtonState::up;
    } else {
        // Scroll: nothing in the program scrolls the icon.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    event.x = x;
    event.y = y;
    // Hosts that do not know where the click was send (0, 0); the pointer is still there.
    if (x == 0 && y == 0 && state->app) {
        if (const auto pointer = state->app->pointer()) {
            event.x = pointer->x;
            event.y = pointer->y;
        }
    }
    if (!state->alive || !state->on_event) return;
    const EventHandler handler = state->on_event;
    handler(event);
}

void sni_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            g_warning("The tray icon could not register with the status notifier watcher: %s", error->message);
        g_error_free(error);
    }
    sni_release(data);
}

// Registers once the name is ours and a watcher is there; called when either becomes true.
void sni_register(const SniStateRef& state) {
    if (!state->alive || !state->name_owned || !state->watcher_present) return;
    g_dbus_connection_call(state->bus, sni_watcher_name, sni_watcher_path, sni_watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", state->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           sni_register_timeout_ms, state->pending, sni_registered, sni_hold(state));
}

void sni_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    const SniStateRef& state = sni_state(data);
    state->name_owned = true;
    sni_register(state);
}

void sni_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    const SniStateRef& state = sni_state(data);
    if (state->name_owned) g_warning("The tray icon lost its bus name %s", name);
    state->name_owned = false;
}

void sni_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    const SniStateRef& state = sni_state(data);
    state->watcher_present = true;
    sni_register(state);
}

void sni_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) { sni_state(data)->watcher_present = false; }

// An event of the host-drawn menu, handed to the program from the main loop once the menu's own
// signal emission is over: the handler may replace the menu or drop the icon.
struct SniMenuEvent {
    SniStateWeak state;
    IconEvent event;
};

gboolean sni_menu_event_deliver(gpointer data) {
    const std::unique_ptr<SniMenuEvent> pending(static_cast<SniMenuEvent*>(data));
    const SniStateRef state = pending->state.lock();
    if (!state || !state->alive || !state->on_event) return G_SOURCE_REMOVE;
    const EventHandler handler = state->on_event;
    handler(pending->event);
    return G_SOURCE_REMOVE;
}

void sni_menu_event_post(const SniStateWeak& state, IconEvent event) {
    g_idle_add(sni_menu_event_deliver, new SniMenuEvent{state, std::move(event)});
}

// What each entry's signal handlers hold: the item state, weakly (the menu belongs to it), and the id.
struct SniMenuLink {
    SniStateWeak state;
    std::string id;
};

void sni_menu_link_free(gpointer data, GClosure*) { delete static_cast<SniMenuLink*>(data); }

void sni_menu_activated(DbusmenuMenuitem*, guint, gpointer data) {
    const auto& link = *static_cast<SniMenuLink*>(data);
    IconEvent event;
    event.kind = EventKind::menu_item;
    event.item = link.id;
    sni_menu_event_post(link.state, std::move(event));
}

gboolean sni_menu_about_to_show(DbusmenuMenuitem*, gpointer data) {
    IconEvent event;
    event.kind = EventKind::menu_opening;
    sni_menu_event_post(static_cast<SniMenuLink*>(data)->state, std::move(event));
    return FALSE;
}

// Menu labels take an underscore as the mark of a mnemonic: a plain one is doubled.
std::string sni_menu_label(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

void sni_menu_fill(DbusmenuMenuitem* parent, const std::vector<MenuEntry>& entries, const SniStateWeak& state) {
    for (const auto& entry : entries) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (entry.kind == MenuEntry::Kind::separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, sni_menu_label(entry.label).c_str());
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        }
        if (entry.kind == MenuEntry::Kind::check) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
            dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                             : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        if (entry.kind == MenuEntry::Kind::submenu) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(sni_menu_about_to_show),
                                  new SniMenuLink{state, {}}, sni_menu_link_free, GConnectFlags(0));
            sni_menu_fill(item, entry.children, state);
        } else if (!entry.id.empty()) {
            g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(sni_menu_activated),
                                  new SniMenuLink{state, entry.id}, sni_menu_link_free, GConnectFlags(0));
        }
        dbusmenu_menuitem_child_append(parent, item);
        g_object_unref(item);
    }
}

// A fresh root with the entries; the server sends the hosts its new layout.
void sni_menu_publish(const SniStateRef& state, const std::vector<MenuEntry>& entries) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    g_signal_connect_data(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(sni_menu_about_to_show),
                          new SniMenuLink{state, {}}, sni_menu_link_free, GConnectFlags(0));
    sni_menu_fill(root, entries, state);
    dbusmenu_server_set_root(state->menu, root);
    g_object_unref(root);
}

class StatusNotifierItem final : public TrayIcon {
public:
    StatusNotifierItem(SniStateRef state, guint object_id) : state_(std::move(state)), object_id_(object_id) {
        owner_id_ = g_bus_own_name_on_connection(state_->bus, state_->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                 sni_name_acquired, sni_name_lost, sni_hold(state_), sni_release);
        watch_id_ = g_bus_watch_name_on_connection(state_->bus, sni_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   sni_watcher_appeared, sni_watcher_vanished, sni_hold(state_),
                                                   sni_release);
    }
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    ~StatusNotifierItem() override {
        state_->alive = false;
        g_cancellable_cancel(state_->pending);
        g_bus_unwatch_name(watch_id_);
        g_bus_unown_name(owner_id_);
        g_dbus_connection_unregister_object(state_->bus, object_id_);
        // The menu's object leaves the bus with its server.
        if (state_->menu) {
            g_object_unref(state_->menu);
            state_->menu = nullptr;
        }
    }

    bool set_image(const Image& image) override {
        if (!image_is_whole(image)) return false;
        state_->image = image;
        return emit("NewIcon");
    }
    bool set_tooltip(std::string_view text) override {
        state_->tooltip = std::string(text);
        return emit("NewToolTip");
    }
    bool set_menu(const std::vector<MenuEntry>& entries) override {
        if (!state_->menu) return false;
        sni_menu_publish(state_, entries);
        return true;
    }
    Host host() const override { return Host::status_notifier; }

private:
    bool emit(const char* signal) {
        return g_dbus_connection_emit_signal(state_->bus, nullptr, sni_path, sni_interface, signal, nullptr, nullptr);
    }

    SniStateRef state_;
    guint object_id_ = 0;
    guint owner_id_ = 0;
    guint watch_id_ = 0;
};

}  // namespace

bool image_is_whole(const Image& image) {
    if (image.width <= 0 || image.height <= 0) return false;
    return image.rgba.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

bool status_notifier_watcher_present(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", sni_watcher_name), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, sni_daemon_timeout_ms, nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool status_notifier_host_registered(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, sni_watcher_name, sni_watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", sni_watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, sni_daemon_timeout_ms, nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return hosted;
}

base::Expected<std::unique_ptr<TrayIcon>, std::string> create_status_notifier_item(shell::Application& app,
                                                                                    GDBusConnection* bus,
                                                                                    std::string_view tooltip,
                                                                                    const Image& image,
                                                                                    EventHandler on_event) {
    static std::atomic<unsigned> items{0};
    auto state = std::make_shared<SniState>();
    state->app = &app;
    state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++items);
    state->title = std::string(tooltip);
    state->tooltip = std::string(tooltip);
    state->image = image;
    state->on_event = std::move(on_event);

    static const GDBusInterfaceVTable vtable = {sni_method_call, sni_get_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sni_introspection, nullptr);
    GError* error = nullptr;
    // One item a connection: the object path is the protocol's, not ours to vary.
    const guint object_id = g_dbus_connection_register_object(bus, sni_path, node->interfaces[0], &vtable,
                                                              sni_hold(state), sni_release, &error);
    g_dbus_node_info_unref(node);
    if (object_id == 0) {
        std::string sentence = "The tray icon could not be put on the session bus: ";
        sentence += error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return base::fail(std::move(sentence));
    }
    // The server puts its object on the session bus's shared connection, the item's own.
    state->menu = dbusmenu_server_new(sni_menu_path);
    sni_menu_publish(state, {});
    return std::unique_ptr<TrayIcon>(std::make_unique<StatusNotifierItem>(std::move(state), object_id));
}

}  // namespace platform::tray
