// A StatusNotifierWatcher for the tests: owns org.kde.StatusNotifierWatcher on the session bus,
// keeps the items that register (each until its bus name goes away) and says that a host is there,
// or with --no-host that none is. Like the host of GNOME's desktop, it keeps an item only once it
// has read the item's `Id` (a non-empty string) and `Menu` (an object path). It prints "ready" once
// it owns the name, then "registered <item> <Id> <Menu>", "refused <item>: <why>" and
// "unregistered <item>", where an item is its bus name followed by its object path. Ends on
// SIGTERM or SIGINT, or with exit code 1 when another watcher holds the name.
#include <gio/gio.h>
#include <glib-unix.h>

#include <memory>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* default_item_path = "/StatusNotifierItem";

constexpr const char* watcher_introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

struct Watcher {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::map<std::string, guint> items;  // item -> the watch of its bus name
    bool host = true;
    int exit_code = 0;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void emit(Watcher& watcher, const char* signal, GVariant* arguments) {
    g_dbus_connection_emit_signal(watcher.bus, nullptr, watcher_path, watcher_name, signal, arguments, nullptr);
}

struct ItemWatch {
    Watcher* watcher;
    std::string item;
};

void item_owner_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* watch = static_cast<ItemWatch*>(data);
    Watcher& watcher = *watch->watcher;
    const std::string item = watch->item;  // the unwatch below frees `watch`
    const auto found = watcher.items.find(item);
    if (found == watcher.items.end()) return;
    const guint id = found->second;
    watcher.items.erase(found);
    g_bus_unwatch_name(id);
    emit(watcher, "StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()));
    say("unregistered " + item);
}

void keep_item(Watcher& watcher, const std::string& bus_name, const std::string& item) {
    if (watcher.items.count(item)) return;
    auto* watch = new ItemWatch{&watcher, item};
    watcher.items[item] = g_bus_watch_name_on_connection(
        watcher.bus, bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, item_owner_vanished, watch,
        [](gpointer data) { delete static_cast<ItemWatch*>(data); });
    emit(watcher, "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
}

struct PropertyRead {
    Watcher* watcher;
    std::string bus_name;
    std::string item;
};

void item_properties_read(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<PropertyRead> read(static_cast<PropertyRead*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        say("refused " + read->item + ": " + (error ? error->message : "no answer"));
        if (error) g_error_free(error);
        return;
    }
    GVariant* properties = g_variant_get_child_value(reply, 0);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* id = nullptr;
    const gchar* menu = nullptr;
    const bool has_id = g_variant_dict_lookup(&dict, "Id", "&s", &id) && id && *id;
    const bool has_menu = g_variant_dict_lookup(&dict, "Menu", "&o", &menu);
    const std::string id_text = has_id ? id : "";
    const std::string menu_text = has_menu ? menu : "";
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(reply);
    if (!has_id || !has_menu) {
        say("refused " + read->item + ": " + (!has_id ? "no Id" : "no Menu"));
        return;
    }
    keep_item(*read->watcher, read->bus_name, read->item);
    say("registered " + read->item + " " + id_text + " " + menu_text);
}

void register_item(Watcher& watcher, const gchar* sender, const std::string& service) {
    // The service is the item's bus name, or an object path on the caller's connection.
    const bool is_path = !service.empty() && service.front() == '/';
    const std::string bus_name = is_path ? std::string(sender) : service;
    const std::string path = is_path ? service : std::string(default_item_path);
    const std::string item = bus_name + path;
    if (watcher.items.count(item)) return;
    g_dbus_connection_call(watcher.bus, bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, item_properties_read,
                           new PropertyRead{&watcher, bus_name, item});
}

void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        register_item(watcher, sender, service);
    } else {
        emit(watcher, "StatusNotifierHostRegistered", nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                       gpointer data) {
    const auto& watcher = *static_cast<Watcher*>(data);
    const std::string_view property(name);
    if (property == "RegisteredStatusNotifierItems") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& [item, id] : watcher.items) g_variant_builder_add(&list, "s", item.c_str());
        return g_variant_builder_end(&list);
    }
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(watcher.host);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
}

void bus_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    watcher.bus = bus;
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_introspection, nullptr);
    g_dbus_connection_register_object(bus, watcher_path, node->interfaces[0], &vtable, &watcher, nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

void name_acquired(GDBusConnection*, const gchar*, gpointer) { say("ready"); }

void name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    std::fprintf(stderr, "sni_watcher: %s is held by another program or the bus is gone\n", watcher_name);
    watcher.exit_code = 1;
    g_main_loop_quit(watcher.loop);
}

gboolean stop(gpointer data) {
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    Watcher watcher;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-host") == 0) watcher.host = false;
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, stop, &watcher);
    g_unix_signal_add(SIGINT, stop, &watcher);
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, bus_acquired,
                                       name_acquired, name_lost, &watcher, nullptr);
    g_main_loop_run(watcher.loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(watcher.loop);
    return watcher.exit_code;
}
