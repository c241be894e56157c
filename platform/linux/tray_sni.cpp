// The tray icon as a StatusNotifierItem on the session bus. The item is an object of our own at
// /StatusNotifierItem under a well-known name of its own; the watcher hands it to the tray hosts,
// which read its properties and call its methods with the pointer's position. It carries a picture
// and a tooltip and no menu: a right click comes to the program as an event, and the program opens
// its own menu window there. Every GDBus callback runs on the main context of the main thread.
#include "platform/shell.h"
#include "tray_hosts.h"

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
    bool alive = true;
    bool name_owned = false;
    bool watcher_present = false;

    ~SniState() {
        g_object_unref(pending);
        if (bus) g_object_unref(bus);
    }
};
using SniStateRef = std::shared_ptr<SniState>;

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
    return std::unique_ptr<TrayIcon>(std::make_unique<StatusNotifierItem>(std::move(state), object_id));
}

}  // namespace platform::tray
