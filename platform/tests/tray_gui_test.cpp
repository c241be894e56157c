// The tray icon against real hosts: a StatusNotifierWatcher on the session bus (the test watcher,
// platform_sni_watcher, as a child process) and trayer as an X system tray on the test display.
// The host's side of the protocol is spoken by the test itself on a connection of its own.
#include <gtest/gtest.h>

#include "dbusmenu_reader.h"
#include "fake_shell.h"
#include "platform/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None, Bool) come after every header that uses those words as names.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

namespace {

using namespace std::chrono_literals;
using platform::tray::Button;
using platform::tray::ButtonState;
using platform::tray::EventKind;
using platform::tray::Host;
using platform::tray::IconEvent;
using platform::tray::Image;

constexpr auto host_wait = 10s;
constexpr const char* sni_interface = "org.kde.StatusNotifierItem";
constexpr const char* sni_path = "/StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* dbusmenu_interface = "com.canonical.dbusmenu";

bool promised(const char* variable) {
    const char* value = std::getenv(variable);
    return value && std::string_view(value) == "1";
}

std::optional<std::string> missing_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return "no session bus: DBUS_SESSION_BUS_ADDRESS is not set (scripts/test starts one)";
    return std::nullopt;
}

std::optional<std::string> missing_display() {
    const char* value = std::getenv("DISPLAY");
    if (!value || !*value) return "no display: DISPLAY is not set (scripts/test-display provides one)";
    static const bool opened = gtk_init_check(nullptr, nullptr);
    if (!opened) return "no display: DISPLAY=" + std::string(value) + " does not open";
    return std::nullopt;
}

#define SKIP_WITHOUT_BUS()                                                                                    \
    do {                                                                                                      \
        if (auto missing = missing_bus()) {                                                                   \
            if (promised("SORVANE_TEST_SERVICES")) FAIL() << *missing << ", though SORVANE_TEST_SERVICES promised one"; \
            GTEST_SKIP() << *missing;                                                                         \
        }                                                                                                     \
    } while (0)

#define SKIP_WITHOUT_DISPLAY()                                                                                \
    do {                                                                                                      \
        if (auto missing = missing_display()) {                                                               \
            if (promised("SORVANE_TEST_DISPLAY")) FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised one"; \
            GTEST_SKIP() << *missing;                                                                         \
        }                                                                                                     \
    } while (0)

// Runs the main context (where the icon's bus and GTK callbacks run) until `done` or the limit.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = host_wait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

void run_for(std::chrono::milliseconds span) {
    iterate_until([] { return false; }, span);
}

struct Variant {
    GVariant* value = nullptr;
    Variant() = default;
    explicit Variant(GVariant* owned) : value(owned) {}
    Variant(Variant&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    Variant& operator=(Variant&& other) noexcept {
        std::swap(value, other.value);
        return *this;
    }
    ~Variant() {
        if (value) g_variant_unref(value);
    }
    explicit operator bool() const { return value != nullptr; }
};

// The test's own connection to the session bus: the host side. Its calls wait on the main context,
// which also serves the icon under test, so a call to the icon is answered while it waits.
class HostBus {
public:
    HostBus() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }
    HostBus(const HostBus&) = delete;
    HostBus& operator=(const HostBus&) = delete;
    ~HostBus() {
        for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    explicit operator bool() const { return bus_ != nullptr; }

    // The reply, or the error's text.
    std::pair<Variant, std::string> call(const std::string& destination, const char* path, const char* interface,
                                         const char* method, GVariant* arguments) {
        struct Outcome {
            bool done = false;
            Variant reply;
            std::string error;
        } outcome;
        g_dbus_connection_call(
            bus_, destination.c_str(), path, interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& out = *static_cast<Outcome*>(data);
                GError* error = nullptr;
                out.reply = Variant(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
                if (error) {
                    out.error = error->message;
                    g_error_free(error);
                }
                out.done = true;
            },
            &outcome);
        // The call's own timeout ends it before this does, so `outcome` outlives the reply.
        iterate_until([&] { return outcome.done; }, 20s);
        return {std::move(outcome.reply), outcome.error};
    }

    Variant property(const std::string& destination, const char* path, const char* interface, const char* name) {
        auto [reply, error] = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", interface, name));
        if (!reply) return {};
        GVariant* inner = nullptr;
        g_variant_get(reply.value, "(v)", &inner);
        return Variant(inner);
    }

    bool name_has_owner(const char* name) {
        auto [reply, error] = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", name));
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply.value, "(b)", &owned);
        return owned;
    }

    // The items the running watcher holds.
    std::vector<std::string> registered_items() {
        std::vector<std::string> items;
        Variant list = property(watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisteredStatusNotifierItems");
        if (!list) return items;
        GVariantIter iter;
        g_variant_iter_init(&iter, list.value);
        const gchar* item = nullptr;
        while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
        return items;
    }

    // Counts the signals of an interface at a path (the item's unless told), by name.
    void count_signals(std::map<std::string, int>& counts, const char* path = sni_path,
                       const char* interface = sni_interface) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, nullptr, interface, nullptr, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
               gpointer data) { ++(*static_cast<std::map<std::string, int>*>(data))[signal]; },
            &counts, nullptr));
    }

private:
    GDBusConnection* bus_ = nullptr;
    std::vector<guint> subscriptions_;
};

// A program the test starts and ends.
class Child {
public:
    explicit Child(std::vector<const char*> argv) {
        argv.push_back(nullptr);
        GError* error = nullptr;
        process_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDERR_SILENCE, &error);
        if (error) {
            error_ = error->message;
            g_error_free(error);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    void stop() {
        if (!process_) return;
        g_subprocess_send_signal(process_, SIGTERM);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
        process_ = nullptr;
    }
    bool running() const { return process_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    GSubprocess* process_ = nullptr;
    std::string error_;
};

std::unique_ptr<Child> start_watcher(HostBus& host, bool with_host = true) {
    std::vector<const char*> argv = {SNI_WATCHER};
    if (!with_host) argv.push_back("--no-host");
    auto watcher = std::make_unique<Child>(argv);
    if (!watcher->running()) ADD_FAILURE() << "the test watcher did not start: " << watcher->error();
    if (!iterate_until([&] { return host.name_has_owner(watcher_name); }))
        ADD_FAILURE() << "the test watcher did not take its name";
    return watcher;
}

using platform::testing::MenuNode;
using platform::testing::menu_node;

// The whole menu as GetLayout gives it, or none when the menu object does not answer.
std::optional<MenuNode> menu_layout(HostBus& host, const std::string& item, const std::string& menu) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    auto [reply, error] = host.call(item, menu.c_str(), dbusmenu_interface, "GetLayout",
                                    g_variant_new("(iias)", 0, -1, &names));
    if (!reply) return std::nullopt;
    Variant layout(g_variant_get_child_value(reply.value, 1));
    return menu_node(layout.value);
}

int xdotool(std::vector<std::string> words) {
    std::vector<const char*> argv = {"timeout", "-s", "KILL", "10", "xdotool"};
    for (const auto& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    gint status = -1;
    g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                 nullptr, &status, nullptr);
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// A picture whose every byte says where it is, so a swapped channel or a shifted row shows.
Image numbered_image(int side) {
    Image image{side, side};
    for (int at = 0; at < side * side; ++at) {
        image.rgba.push_back(static_cast<std::uint8_t>(at));
        image.rgba.push_back(static_cast<std::uint8_t>(255 - at % 256));
        image.rgba.push_back(static_cast<std::uint8_t>(at * 7));
        image.rgba.push_back(static_cast<std::uint8_t>(at * 13 + 1));
    }
    return image;
}

std::string argb_bytes(const Image& image) {
    std::string out;
    for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
        out.push_back(static_cast<char>(image.rgba[at + 3]));
        out.push_back(static_cast<char>(image.rgba[at]));
        out.push_back(static_cast<char>(image.rgba[at + 1]));
        out.push_back(static_cast<char>(image.rgba[at + 2]));
    }
    return out;
}

struct Pixmap {
    int width = 0, height = 0;
    std::string bytes;
};

std::vector<Pixmap> pixmaps(const Variant& value) {
    std::vector<Pixmap> out;
    if (!value) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value.value);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
        out.push_back({width, height, std::string(data, size)});
        g_variant_unref(bytes);
    }
    return out;
}

std::string tooltip_title(const Variant& value) {
    if (!value || !g_variant_is_of_type(value.value, G_VARIANT_TYPE("(sa(iiay)ss)"))) return "<not a tooltip>";
    Variant title(g_variant_get_child_value(value.value, 2));
    return g_variant_get_string(title.value, nullptr);
}

// The item's bus name in the watcher's list, once it registered.
std::string wait_for_item(HostBus& host) {
    const std::string ours = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
    std::string found;
    iterate_until([&] {
        for (const auto& item : host.registered_items())
            if (item.rfind(ours, 0) == 0 && item.size() > std::string_view(sni_path).size() &&
                item.compare(item.size() - std::string_view(sni_path).size(), std::string::npos, sni_path) == 0)
                found = item.substr(0, item.size() - std::string_view(sni_path).size());
        return !found.empty();
    });
    return found;
}

std::string describe(const IconEvent& event) {
    const char* buttons[] = {"left", "right", "middle"};
    return std::string(buttons[static_cast<int>(event.button)]) +
           (event.state == ButtonState::down ? " down" : " up") + " kind " +
           std::to_string(static_cast<int>(event.kind)) + " at " + std::to_string(event.x) + "," +
           std::to_string(event.y);
}

class TrayOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_BUS();
        host = std::make_unique<HostBus>();
        ASSERT_TRUE(*host) << "the session bus did not take a second connection";
        ASSERT_FALSE(host->name_has_owner(watcher_name)) << "another watcher runs on the test bus";
        app.pointer_at = platform::shell::Point{1234, 567};
    }

    base::Expected<std::unique_ptr<platform::tray::TrayIcon>, std::string> install(const Image& image,
                                                                                   std::string tooltip = "Velloran Sorvane") {
        return platform::tray::install_icon(app, tooltip, image, [this](const IconEvent& event) { events.push_back(event); });
    }

    platform::testing::FakeApplication app;
    std::unique_ptr<HostBus> host;
    std::vector<IconEvent> events;
};

TEST_F(TrayOnTheBus, the_watcher_sees_the_item_with_its_picture_and_tooltip) {
    auto watcher = start_watcher(*host);
    const Image image = numbered_image(16);
    auto icon = install(image);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ((*icon)->host(), Host::status_notifier);
    const std::string item = wait_for_item(*host);
    ASSERT_FALSE(item.empty()) << "the item did not register with the watcher";

    auto [all, error] = host->call(item, sni_path, "org.freedesktop.DBus.Properties", "GetAll",
                                   g_variant_new("(s)", sni_interface));
    ASSERT_TRUE(all) << error;
    Variant properties(g_variant_get_child_value(all.value, 0));
    GVariantDict dict;
    g_variant_dict_init(&dict, properties.value);
    const gchar* text = nullptr;
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "Category", "&s", &text));
    EXPECT_STREQ(text, "ApplicationStatus");
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "Status", "&s", &text));
    EXPECT_STREQ(text, "Active");
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "Title", "&s", &text));
    EXPECT_STREQ(text, "Velloran Sorvane");
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "Id", "&s", &text));
    EXPECT_STRNE(text, "");
    gboolean is_menu = TRUE;
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu) << "a host would open a menu of its own in place of sending the click";
    // The host of GNOME's desktop keeps an item only once it read its Id and Menu.
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "Menu", "&o", &text)) << "no Menu object path";
    const std::string menu_path = text;
    Variant pixmap(g_variant_dict_lookup_value(&dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
    Variant tooltip(g_variant_dict_lookup_value(&dict, "ToolTip", nullptr));
    g_variant_dict_clear(&dict);

    const auto pictures = pixmaps(pixmap);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 16);
    EXPECT_EQ(pictures[0].height, 16);
    EXPECT_EQ(pictures[0].bytes, argb_bytes(image)) << "IconPixmap is ARGB32 in network byte order";
    EXPECT_EQ(tooltip_title(tooltip), "Velloran Sorvane");
    // The menu object answers at that path, empty until the program gives it entries.
    const auto layout = menu_layout(*host, item, menu_path);
    ASSERT_TRUE(layout) << "no dbusmenu at " << menu_path;
    EXPECT_TRUE(layout->children.empty());
}

TEST_F(TrayOnTheBus, the_host_drawn_menu_carries_the_entries_and_reports_the_chosen_one) {
    using Entry = platform::tray::MenuEntry;
    using Kind = Entry::Kind;
    auto watcher = start_watcher(*host);
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    const std::string item = wait_for_item(*host);
    ASSERT_FALSE(item.empty());
    Variant menu_path = host->property(item, sni_path, sni_interface, "Menu");
    ASSERT_TRUE(menu_path);
    const std::string menu = g_variant_get_string(menu_path.value, nullptr);
    std::map<std::string, int> updates;
    host->count_signals(updates, menu.c_str(), dbusmenu_interface);

    const std::vector<Entry> entries = {
        {Kind::item, "open", "Ready_to dictate", true, false},
        {Kind::separator, {}, {}, true, false},
        {Kind::submenu, {}, "Mode", true, false,
         {{Kind::check, "mode:regular", "Regular", true, true}, {Kind::check, "mode:super", "Super", false, false}}},
        {Kind::item, {}, "Nothing dictated yet", false, false},
        {Kind::item, "quit", "Quit", true, false},
    };
    ASSERT_TRUE((*icon)->set_menu(entries));
    std::optional<MenuNode> layout;
    ASSERT_TRUE(iterate_until([&] { return (layout = menu_layout(*host, item, menu)) && layout->children.size() == 5; }))
        << "the layout did not come";
    const auto& rows = layout->children;
    EXPECT_EQ(rows[0].label, "Ready__to dictate") << "an underscore is no mnemonic";
    EXPECT_EQ(rows[1].type, "separator");
    EXPECT_EQ(rows[2].children_display, "submenu");
    ASSERT_EQ(rows[2].children.size(), 2u);
    EXPECT_EQ(rows[2].children[0].toggle_type, "checkmark");
    EXPECT_EQ(rows[2].children[0].toggle_state, 1);
    EXPECT_TRUE(rows[2].children[0].enabled);
    EXPECT_EQ(rows[2].children[1].toggle_state, 0);
    EXPECT_FALSE(rows[2].children[1].enabled);
    EXPECT_FALSE(rows[3].enabled);
    EXPECT_EQ(rows[4].label, "Quit");

    // A click in the host's menu comes back as the entry's id; an entry without one says nothing.
    const auto click = [&](int id) {
        auto [reply, error] = host->call(item, menu.c_str(), dbusmenu_interface, "Event",
                                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        EXPECT_TRUE(reply) << error;
    };
    click(rows[3].id);
    click(rows[2].children[0].id);
    click(rows[4].id);
    ASSERT_TRUE(iterate_until([&] { return !events.empty(); }));
    run_for(100ms);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::menu_item);
    EXPECT_EQ(events[0].item, "mode:regular");
    EXPECT_EQ(events[1].item, "quit");

    // The host asks before it shows the menu.
    events.clear();
    auto [shown, error] = host->call(item, menu.c_str(), dbusmenu_interface, "AboutToShow", g_variant_new("(i)", 0));
    EXPECT_TRUE(shown) << error;
    ASSERT_TRUE(iterate_until([&] { return !events.empty(); }));
    EXPECT_EQ(events[0].kind, EventKind::menu_opening);

    // New entries replace the old ones and the host hears of it.
    const int before = updates["LayoutUpdated"];
    ASSERT_TRUE((*icon)->set_menu({{Kind::item, "quit", "Quit", true, false}}));
    ASSERT_TRUE(iterate_until([&] { return updates["LayoutUpdated"] > before; })) << "no LayoutUpdated";
    layout = menu_layout(*host, item, menu);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->children.size(), 1u);
    EXPECT_EQ(layout->children[0].label, "Quit");
}

TEST_F(TrayOnTheBus, new_pictures_and_tooltips_reach_the_host_and_a_broken_picture_is_refused) {
    auto watcher = start_watcher(*host);
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    const std::string item = wait_for_item(*host);
    ASSERT_FALSE(item.empty());
    std::map<std::string, int> signals;
    host->count_signals(signals);

    const Image larger = numbered_image(24);
    ASSERT_TRUE((*icon)->set_image(larger));
    ASSERT_TRUE(iterate_until([&] { return signals["NewIcon"] == 1; })) << "no NewIcon signal";
    auto pictures = pixmaps(host->property(item, sni_path, sni_interface, "IconPixmap"));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 24);
    EXPECT_EQ(pictures[0].bytes, argb_bytes(larger));

    ASSERT_TRUE((*icon)->set_tooltip("Velloran Sorvane — recording"));
    ASSERT_TRUE(iterate_until([&] { return signals["NewToolTip"] == 1; })) << "no NewToolTip signal";
    EXPECT_EQ(tooltip_title(host->property(item, sni_path, sni_interface, "ToolTip")), "Velloran Sorvane — recording");

    Image broken = numbered_image(16);
    broken.rgba.resize(10);
    EXPECT_FALSE((*icon)->set_image(broken));
    run_for(200ms);
    EXPECT_EQ(signals["NewIcon"], 1);
    pictures = pixmaps(host->property(item, sni_path, sni_interface, "IconPixmap"));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 24) << "the refused picture replaced the shown one";
}

TEST_F(TrayOnTheBus, host_calls_arrive_as_clicks_and_a_click_at_the_origin_is_at_the_pointer) {
    auto watcher = start_watcher(*host);
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    const std::string item = wait_for_item(*host);
    ASSERT_FALSE(item.empty());

    struct Case {
        const char* method;
        int x, y;
        Button button;
        ButtonState state;
        double expected_x, expected_y;
    };
    const Case cases[] = {
        {"Activate", 300, 400, Button::left, ButtonState::up, 300, 400},
        {"ContextMenu", 1850, 1060, Button::right, ButtonState::down, 1850, 1060},
        {"SecondaryActivate", 12, 34, Button::middle, ButtonState::up, 12, 34},
        // Hosts that do not know the click's position send (0, 0).
        {"ContextMenu", 0, 0, Button::right, ButtonState::down, 1234, 567},
        {"Activate", 0, 0, Button::left, ButtonState::up, 1234, 567},
        {"ContextMenu", 0, 5, Button::right, ButtonState::down, 0, 5},
        {"ContextMenu", -20, 700, Button::right, ButtonState::down, -20, 700},
    };
    for (const auto& c : cases) {
        events.clear();
        auto [reply, error] = host->call(item, sni_path, sni_interface, c.method, g_variant_new("(ii)", c.x, c.y));
        ASSERT_TRUE(reply) << c.method << ": " << error;
        ASSERT_TRUE(iterate_until([&] { return !events.empty(); })) << c.method << " gave no event";
        run_for(50ms);
        ASSERT_EQ(events.size(), 1u) << c.method;
        const IconEvent expected{EventKind::click, c.button, c.state, c.expected_x, c.expected_y};
        EXPECT_EQ(events[0], expected) << c.method << "(" << c.x << ", " << c.y << ") gave " << describe(events[0]);
    }
    events.clear();
    auto [reply, error] = host->call(item, sni_path, sni_interface, "Scroll", g_variant_new("(is)", 120, "vertical"));
    EXPECT_TRUE(reply) << error;
    run_for(100ms);
    EXPECT_TRUE(events.empty()) << "a scroll is no click";
}

TEST_F(TrayOnTheBus, a_watcher_that_starts_again_gets_the_item_again) {
    auto watcher = start_watcher(*host);
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    const std::string item = wait_for_item(*host);
    ASSERT_FALSE(item.empty());

    watcher->stop();
    ASSERT_TRUE(iterate_until([&] { return !host->name_has_owner(watcher_name); }));
    run_for(200ms);
    watcher = start_watcher(*host);
    EXPECT_EQ(wait_for_item(*host), item) << "the item did not register with the new watcher";
    // Still the same item: it answers under the new watcher.
    auto [reply, error] = host->call(item, sni_path, sni_interface, "ContextMenu", g_variant_new("(ii)", 40, 50));
    ASSERT_TRUE(reply) << error;
    ASSERT_TRUE(iterate_until([&] { return !events.empty(); }));
}

TEST_F(TrayOnTheBus, a_dropped_icon_leaves_the_watcher_and_hears_no_more_calls) {
    auto watcher = start_watcher(*host);
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    const std::string item = wait_for_item(*host);
    ASSERT_FALSE(item.empty());
    // The protocol's object path carries one item a connection: a second one is refused, not mixed in.
    auto second = install(numbered_image(16));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error(), platform::tray::no_host_message);

    icon->reset();
    EXPECT_TRUE(iterate_until([&] { return host->registered_items().empty(); })) << "the item stayed at the watcher";
    auto [reply, error] = host->call(item, sni_path, sni_interface, "ContextMenu", g_variant_new("(ii)", 40, 50));
    EXPECT_FALSE(reply);
    run_for(100ms);
    EXPECT_TRUE(events.empty());

    // The next icon of the program takes the protocol's object path again.
    auto next = install(numbered_image(16));
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(wait_for_item(*host).empty());
}

TEST_F(TrayOnTheBus, an_icon_whose_handler_drops_it_survives_the_call) {
    auto watcher = start_watcher(*host);
    std::unique_ptr<platform::tray::TrayIcon> icon;
    int heard = 0;
    auto installed = platform::tray::install_icon(app, "Velloran Sorvane", numbered_image(16), [&](const IconEvent&) {
        ++heard;
        icon.reset();
    });
    ASSERT_TRUE(installed) << installed.error();
    icon = std::move(*installed);
    const std::string item = wait_for_item(*host);
    ASSERT_FALSE(item.empty());
    auto [reply, error] = host->call(item, sni_path, sni_interface, "Activate", g_variant_new("(ii)", 1, 2));
    EXPECT_TRUE(reply) << error;
    ASSERT_TRUE(iterate_until([&] { return heard == 1; }));
    EXPECT_TRUE(iterate_until([&] { return host->registered_items().empty(); }));
}

// The X system tray: trayer owns the tray selection of the test display.
class TrayOnTheDisplay : public TrayOnTheBus {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY();
        TrayOnTheBus::SetUp();
    }

    static bool tray_owned() {
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        return XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False)) != None;
    }

    std::unique_ptr<Child> start_trayer() {
        auto trayer = std::make_unique<Child>(std::vector<const char*>{
            "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
            "--SetDockType", "true", "--expand", "false", "--transparent", "false"});
        if (!trayer->running()) ADD_FAILURE() << "trayer did not start: " << trayer->error();
        if (!iterate_until(tray_owned)) ADD_FAILURE() << "trayer did not take the tray selection";
        return trayer;
    }

    // Our icon's window once the tray embedded it: its place on the screen in GDK's pixels, and the
    // scale to physical ones.
    struct Embedded {
        GdkRectangle area{};
        int scale = 1;
    };
    static std::optional<Embedded> embedded_icon() {
        std::optional<Embedded> found;
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at; at = at->next) {
            GtkWidget* widget = GTK_WIDGET(at->data);
            if (!GTK_IS_PLUG(widget) || !gtk_plug_get_embedded(GTK_PLUG(widget)) || !gtk_widget_get_mapped(widget))
                continue;
            GdkWindow* window = gtk_widget_get_window(widget);
            Embedded icon;
            gdk_window_get_origin(window, &icon.area.x, &icon.area.y);
            icon.area.width = gdk_window_get_width(window);
            icon.area.height = gdk_window_get_height(window);
            icon.scale = gdk_window_get_scale_factor(window);
            if (icon.area.width > 0 && icon.area.height > 0) found = icon;
        }
        g_list_free(windows);
        return found;
    }
};

TEST_F(TrayOnTheDisplay, an_xembed_tray_embeds_the_icon_and_its_clicks_arrive) {
    auto trayer = start_trayer();
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ((*icon)->host(), Host::xembed);
    std::optional<Embedded> embedded;
    ASSERT_TRUE(iterate_until([&] { return (embedded = embedded_icon()).has_value(); }))
        << "trayer did not embed the icon";
    run_for(300ms);  // the tray settles its layout
    embedded = embedded_icon();
    ASSERT_TRUE(embedded);
    // The middle of the icon on the screen, in physical pixels, where xdotool clicks.
    const int x = (embedded->area.x + embedded->area.width / 2) * embedded->scale;
    const int y = (embedded->area.y + embedded->area.height / 2) * embedded->scale;
    EXPECT_TRUE((*icon)->set_tooltip("Velloran Sorvane — transcribing"));
    EXPECT_TRUE((*icon)->set_image(numbered_image(24)));

    struct Case {
        int x_button;
        Button button;
    };
    const Case cases[] = {{1, Button::left}, {2, Button::middle}, {3, Button::right}};
    const double px = x, py = y;
    for (const auto& c : cases) {
        events.clear();
        ASSERT_EQ(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(c.x_button)}), 0);
        ASSERT_TRUE(iterate_until([&] { return events.size() >= 2; })) << "button " << c.x_button << ": "
                                                                        << events.size() << " events";
        run_for(100ms);
        ASSERT_EQ(events.size(), 2u) << "button " << c.x_button;
        EXPECT_EQ(events[0], (IconEvent{EventKind::click, c.button, ButtonState::down, px, py})) << describe(events[0]);
        EXPECT_EQ(events[1], (IconEvent{EventKind::click, c.button, ButtonState::up, px, py})) << describe(events[1]);
    }

    events.clear();
    ASSERT_EQ(xdotool({"click", "--repeat", "2", "--delay", "60", "1"}), 0);
    ASSERT_TRUE(iterate_until([&] { return events.size() >= 5; })) << events.size() << " events";
    bool double_click = false;
    for (const auto& event : events)
        double_click = double_click || (event.kind == EventKind::double_click && event.button == Button::left);
    EXPECT_TRUE(double_click);
}

TEST_F(TrayOnTheDisplay, a_watcher_is_preferred_to_an_xembed_tray) {
    auto trayer = start_trayer();
    auto watcher = start_watcher(*host);
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ((*icon)->host(), Host::status_notifier);
    EXPECT_FALSE(wait_for_item(*host).empty());
}

TEST_F(TrayOnTheDisplay, a_watcher_without_a_host_gives_way_to_an_xembed_tray) {
    auto watcher = start_watcher(*host, false);
    // With nothing else, the item waits at the watcher for a host to come.
    auto waiting = install(numbered_image(16));
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ((*waiting)->host(), Host::status_notifier);
    waiting->reset();

    auto trayer = start_trayer();
    auto icon = install(numbered_image(16));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ((*icon)->host(), Host::xembed) << "the icon went to a watcher that shows nothing";
    EXPECT_TRUE(iterate_until([&] { return embedded_icon().has_value(); })) << "trayer did not embed the icon";
    run_for(300ms);  // the tray settles its layout before it goes
}

TEST_F(TrayOnTheDisplay, without_a_host_the_icon_is_refused_with_the_sentence) {
    ASSERT_FALSE(tray_owned()) << "a system tray runs on the test display";
    auto icon = install(numbered_image(16));
    ASSERT_FALSE(icon);
    EXPECT_EQ(icon.error(), platform::tray::no_host_message);
}

TEST_F(TrayOnTheDisplay, a_picture_that_does_not_match_its_size_is_refused) {
    auto trayer = start_trayer();
    const Image cases[] = {
        Image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4 - 1)},
        Image{0, 0},
        Image{-4, -4, std::vector<std::uint8_t>(64)},
    };
    for (const auto& image : cases) {
        auto icon = install(image);
        ASSERT_FALSE(icon) << image.width << " x " << image.height << " with " << image.rgba.size() << " bytes";
        EXPECT_NE(icon.error(), platform::tray::no_host_message);
    }
}

}  // namespace
