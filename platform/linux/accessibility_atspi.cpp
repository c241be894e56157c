// The accessibility facility over the AT-SPI D-Bus protocol. The questions are D-Bus calls on a
// connection of our own to the accessibility bus, made from one thread of ours; every question is a
// task posted to that thread, and the asker waits a bounded time and leaves the reply behind.
// libatspi itself is not used: it dispatches incoming messages while it waits for a reply (which
// deadlocks libdbus when one of its handlers calls again), keeps a cache that only its signals
// refresh, and shares process-wide state with the toolkit bridge of our own windows.
#include "platform/accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::accessibility {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto atspi_focus_wait = 3s;
constexpr auto atspi_selection_wait = 3s;
constexpr auto atspi_observe_wait = 900ms;
constexpr auto atspi_arrival_wait = 100ms;
// One D-Bus call to an application; a hung one costs at most this much.
constexpr int atspi_call_timeout_ms = 1000;
// The focus search gives up after this many objects or this long, whichever comes first.
constexpr int atspi_search_node_budget = 3000;
constexpr int atspi_search_depth_limit = 48;
constexpr auto atspi_search_time_budget = 2500ms;

// Owns one GVariant.
struct AtspiVariant {
    GVariant* value = nullptr;
    AtspiVariant() = default;
    explicit AtspiVariant(GVariant* owned) : value(owned) {}
    AtspiVariant(const AtspiVariant&) = delete;
    AtspiVariant& operator=(const AtspiVariant&) = delete;
    AtspiVariant(AtspiVariant&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    ~AtspiVariant() {
        if (value) g_variant_unref(value);
    }
    explicit operator bool() const { return value != nullptr; }
};

// The connection to the accessibility bus and the calls made over it.
class AtspiBus {
public:
    explicit AtspiBus(GDBusConnection* connection) : connection_(connection) {}
    AtspiBus(const AtspiBus&) = delete;
    AtspiBus& operator=(const AtspiBus&) = delete;
    ~AtspiBus() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    // A method's reply, or nothing when it failed or timed out.
    AtspiVariant call(const ElementId& target, const char* interface, const char* method, GVariant* arguments,
                      const char* reply_type) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, target.bus_name.c_str(), target.path.c_str(), interface,
                                                      method, arguments, G_VARIANT_TYPE(reply_type),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, atspi_call_timeout_ms, nullptr, &error);
        if (error) g_error_free(error);
        return AtspiVariant(reply);
    }

    // A property's value, unwrapped from its variant.
    AtspiVariant property(const ElementId& target, const char* interface, const char* name) const {
        AtspiVariant reply = call(target, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
        if (!reply) return {};
        GVariant* inner = nullptr;
        g_variant_get(reply.value, "(v)", &inner);
        return AtspiVariant(inner);
    }

    std::optional<pid_t> owner_pid(const std::string& bus_name) const {
        AtspiVariant reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply.value, "(u)", &pid);
        return static_cast<pid_t>(pid);
    }

    std::vector<ElementId> children(const ElementId& node) const {
        std::vector<ElementId> out;
        AtspiVariant reply = call(node, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
        if (!reply) return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.value, "(a(so))", &iter);
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
        g_variant_iter_free(iter);
        return out;
    }

    // The state bits, or nothing when the object did not answer.
    std::optional<std::uint64_t> states(const ElementId& node) const {
        AtspiVariant reply = call(node, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState", nullptr, "(au)");
        if (!reply) return std::nullopt;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.value, "(au)", &iter);
        std::uint64_t bits = 0;
        guint32 word = 0;
        for (int index = 0; index < 2 && g_variant_iter_next(iter, "u", &word); ++index)
            bits |= static_cast<std::uint64_t>(word) << (32 * index);
        g_variant_iter_free(iter);
        return bits;
    }

    std::optional<guint32> role(const ElementId& node) const {
        AtspiVariant reply = call(node, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole", nullptr, "(u)");
        if (!reply) return std::nullopt;
        guint32 value = 0;
        g_variant_get(reply.value, "(u)", &value);
        return value;
    }

    bool offers_text(const ElementId& node) const {
        AtspiVariant reply = call(node, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetInterfaces", nullptr, "(as)");
        if (!reply) return false;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.value, "(as)", &iter);
        bool found = false;
        const gchar* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name))
            if (std::string_view(name) == ATSPI_DBUS_INTERFACE_TEXT) found = true;
        g_variant_iter_free(iter);
        return found;
    }

    std::optional<int> int_call(const ElementId& node, const char* method, GVariant* arguments = nullptr) const {
        AtspiVariant reply = call(node, ATSPI_DBUS_INTERFACE_TEXT, method, arguments, "(i)");
        if (!reply) return std::nullopt;
        gint32 value = 0;
        g_variant_get(reply.value, "(i)", &value);
        return value;
    }

    std::optional<int> int_property(const ElementId& node, const char* name) const {
        AtspiVariant value = property(node, ATSPI_DBUS_INTERFACE_TEXT, name);
        if (!value || !g_variant_is_of_type(value.value, G_VARIANT_TYPE_INT32)) return std::nullopt;
        return g_variant_get_int32(value.value);
    }

    std::optional<std::pair<int, int>> selection(const ElementId& node, int index) const {
        AtspiVariant reply = call(node, ATSPI_DBUS_INTERFACE_TEXT, "GetSelection", g_variant_new("(i)", index), "(ii)");
        if (!reply) return std::nullopt;
        gint32 start = 0;
        gint32 end = 0;
        g_variant_get(reply.value, "(ii)", &start, &end);
        return std::pair{std::min(start, end), std::max(start, end)};
    }

    // Text between two character offsets; an invalid sequence is replaced, never passed on.
    std::optional<std::string> text(const ElementId& node, int start, int end) const {
        AtspiVariant reply = call(node, ATSPI_DBUS_INTERFACE_TEXT, "GetText", g_variant_new("(ii)", start, end), "(s)");
        if (!reply) return std::nullopt;
        const gchar* raw = nullptr;
        g_variant_get(reply.value, "(&s)", &raw);
        gchar* valid = g_utf8_make_valid(raw, -1);
        std::string out(valid);
        g_free(valid);
        return out;
    }

private:
    GDBusConnection* connection_;
};

bool atspi_bit(std::uint64_t states, AtspiStateType state) {
    return (states >> static_cast<unsigned>(state)) & 1U;
}

// The outcome of one search for the focused element of a process.
struct AtspiFocused {
    FocusKind kind = FocusKind::no_accessible;
    bool exhausted = false;  // the budget ran out before the whole tree was seen
    ElementId element;
    bool terminal = false;
};

class AtspiFocusSearch {
public:
    AtspiFocusSearch(const AtspiBus& bus, Clock::time_point deadline) : bus_(bus), deadline_(deadline) {}

    AtspiFocused run(pid_t pid) {
        AtspiFocused result;
        bool application_found = false;
        for (const auto& application : bus_.children({ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT})) {
            if (over_budget()) break;
            if (bus_.owner_pid(application.bus_name) != pid) continue;
            application_found = true;
            // The active window first: that is where the keyboard focus is.
            struct Window {
                ElementId id;
                bool active;
            };
            std::vector<Window> windows;
            for (auto& window : bus_.children(application)) {
                const auto states = bus_.states(window);
                windows.push_back({std::move(window), states && atspi_bit(*states, ATSPI_STATE_ACTIVE)});
            }
            std::stable_partition(windows.begin(), windows.end(), [](const Window& w) { return w.active; });
            for (const auto& window : windows) {
                if (auto found = visit(window.id, 1)) {
                    const auto role = bus_.role(*found);
                    // A field whose role cannot be read counts as a password field: refusing is the safe side.
                    result.kind = (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) ? FocusKind::password : FocusKind::field;
                    result.terminal = role && *role == ATSPI_ROLE_TERMINAL;
                    result.element = std::move(*found);
                    return result;
                }
                if (over_budget()) break;
            }
        }
        result.exhausted = over_budget();
        result.kind = application_found ? FocusKind::no_focused_element : FocusKind::no_accessible;
        return result;
    }

private:
    bool over_budget() const { return visited_ >= atspi_search_node_budget || Clock::now() >= deadline_; }

    // Depth first; only showing objects can hold the focus, so hidden subtrees are not entered.
    std::optional<ElementId> visit(const ElementId& node, int depth) {
        if (over_budget()) return std::nullopt;
        ++visited_;
        const auto states = bus_.states(node);
        if (!states) return std::nullopt;
        if (atspi_bit(*states, ATSPI_STATE_FOCUSED)) return node;
        if (depth >= atspi_search_depth_limit) return std::nullopt;
        if (depth > 1 && !atspi_bit(*states, ATSPI_STATE_SHOWING)) return std::nullopt;
        // A table or list that manages its descendants may hold millions of cells.
        if (atspi_bit(*states, ATSPI_STATE_MANAGES_DESCENDANTS)) return std::nullopt;
        for (const auto& child : bus_.children(node)) {
            if (auto found = visit(child, depth + 1)) return found;
            if (over_budget()) return std::nullopt;
        }
        return std::nullopt;
    }

    const AtspiBus& bus_;
    Clock::time_point deadline_;
    int visited_ = 0;
};

AtspiFocused atspi_find_focus(const AtspiBus& bus, pid_t pid) {
    return AtspiFocusSearch(bus, Clock::now() + atspi_search_time_budget).run(pid);
}

std::size_t atspi_character_count(const std::string& text) {
    return static_cast<std::size_t>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
}

// The first `characters` characters of UTF-8 text.
std::string atspi_cut_characters(const std::string& text, std::size_t characters) {
    if (atspi_character_count(text) <= characters) return text;
    const gchar* end = g_utf8_offset_to_pointer(text.c_str(), static_cast<glong>(characters));
    return text.substr(0, static_cast<std::size_t>(end - text.c_str()));
}

// Splits UTF-8 text at a character offset (clamped to its length).
std::pair<std::string, std::string> atspi_split_at(const std::string& text, long offset) {
    const long length = static_cast<long>(atspi_character_count(text));
    offset = std::clamp(offset, 0L, length);
    const gchar* at = g_utf8_offset_to_pointer(text.c_str(), offset);
    const auto bytes = static_cast<std::size_t>(at - text.c_str());
    return {text.substr(0, bytes), text.substr(bytes)};
}

base::Expected<SelectionRead, SelectionError> atspi_selection_of(const AtspiBus& bus, pid_t pid) {
    AtspiFocused focus = atspi_find_focus(bus, pid);
    switch (focus.kind) {
    case FocusKind::no_accessible:
        return base::fail(focus.exhausted ? SelectionError::unanswered : SelectionError::no_accessible);
    case FocusKind::no_focused_element:
        return base::fail(focus.exhausted ? SelectionError::unanswered : SelectionError::no_focused_element);
    case FocusKind::password:
        return base::fail(SelectionError::password);
    case FocusKind::field:
        break;
    }
    if (!bus.offers_text(focus.element)) return base::fail(SelectionError::no_text);
    const auto ranges = bus.int_call(focus.element, "GetNSelections");
    if (!ranges) return base::fail(SelectionError::unanswered);
    if (*ranges != 1) return base::fail(SelectionError::not_one_range);
    const auto range = bus.selection(focus.element, 0);
    if (!range) return base::fail(SelectionError::unanswered);
    const auto [start, end] = *range;
    // Ask for no more than the limit, and cut again in case the toolkit sent more.
    const int asked_end = static_cast<int>(std::min<long>(end, static_cast<long>(start) + static_cast<long>(selection_limit)));
    auto selected = bus.text(focus.element, start, asked_end);
    if (!selected) return base::fail(SelectionError::unanswered);
    SelectionRead read;
    read.text = atspi_cut_characters(*selected, selection_limit);
    read.element = std::move(focus.element);
    read.start = start;
    read.end = end;
    return read;
}

// The whole text of a field, when it is no longer than the observed limit.
std::optional<std::string> atspi_field_text(const AtspiBus& bus, const ElementId& field) {
    const auto count = bus.int_property(field, "CharacterCount");
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > observed_text_limit) return std::nullopt;
    auto whole = bus.text(field, 0, *count);
    if (!whole || atspi_character_count(*whole) > observed_text_limit) return std::nullopt;
    return whole;
}

std::optional<Baseline> atspi_baseline(const AtspiBus& bus, pid_t pid, const std::string& pasted) {
    AtspiFocused focus = atspi_find_focus(bus, pid);
    if (focus.kind != FocusKind::field || !bus.offers_text(focus.element)) return std::nullopt;
    const auto ranges = bus.int_call(focus.element, "GetNSelections");
    if (!ranges || *ranges > 1) return std::nullopt;
    long start = 0;
    long end = 0;
    if (*ranges == 1) {
        const auto range = bus.selection(focus.element, 0);
        if (!range) return std::nullopt;
        start = range->first;
        end = range->second;
    } else {
        // No selection: the paste goes in at the caret.
        const auto caret = bus.int_property(focus.element, "CaretOffset");
        if (!caret) return std::nullopt;
        start = end = *caret;
    }
    auto document = atspi_field_text(bus, focus.element);
    if (!document) return std::nullopt;
    auto [before, rest] = atspi_split_at(*document, start);
    auto after = atspi_split_at(rest, end - start).second;
    Baseline baseline;
    baseline.element = std::move(focus.element);
    baseline.expected = normalize_line_ends(before + pasted + after);
    if (atspi_character_count(baseline.expected) > observed_text_limit) return std::nullopt;
    // Already showing what the paste would give: an arrival could not be told from no paste.
    if (normalize_line_ends(*document) == baseline.expected) return std::nullopt;
    return baseline;
}

bool atspi_shows_expected(const AtspiBus& bus, pid_t pid, const Baseline& baseline) {
    AtspiFocused focus = atspi_find_focus(bus, pid);
    if (focus.kind != FocusKind::field || focus.element != baseline.element) return false;
    auto now = atspi_field_text(bus, focus.element);
    return now && normalize_line_ends(*now) == baseline.expected;
}

// The accessibility bus of this session: its address comes from the session bus.
base::Expected<GDBusConnection*, std::string> atspi_connect() {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        std::string message = std::string("no session bus: ") + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return base::fail(std::move(message));
    }
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(session);
    if (!reply) {
        std::string message = std::string("no accessibility bus: ") + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return base::fail(std::move(message));
    }
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_variant_unref(reply);
    if (!connection) {
        std::string message = std::string("the accessibility bus does not open: ") + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return base::fail(std::move(message));
    }
    return connection;
}

// One answer travelling back from the AT-SPI thread; the asker may have gone.
template <class T>
struct AtspiReply {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
};

class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility() = default;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    ~AtspiAccessibility() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    base::Expected<void, std::string> start() {
        auto started = std::make_shared<AtspiReply<std::string>>();
        thread_ = std::thread([this, started] { run(started); });
        std::unique_lock lock(started->mutex);
        if (!started->ready.wait_for(lock, 10s, [&] { return started->value.has_value(); }))
            return base::fail(std::string("the accessibility bus did not answer"));
        if (!started->value->empty()) return base::fail(*started->value);
        return {};
    }

    base::Expected<Focus, std::string> focused_element(pid_t pid) override {
        auto answer = ask<Focus>(
            [this, pid]() -> std::optional<Focus> {
                AtspiFocused found = atspi_find_focus(*bus_, pid);
                // A search cut short proves nothing about the focus.
                if (found.exhausted) return std::nullopt;
                return Focus{found.kind, std::move(found.element), found.terminal};
            },
            atspi_focus_wait);
        if (!answer) return base::fail(std::string("the focused element could not be read in time"));
        return *answer;
    }

    base::Expected<SelectionRead, SelectionError> read_selection(pid_t pid) override {
        auto answer = ask<base::Expected<SelectionRead, SelectionError>>(
            [this, pid]() -> std::optional<base::Expected<SelectionRead, SelectionError>> { return atspi_selection_of(*bus_, pid); },
            atspi_selection_wait);
        if (!answer) return base::fail(SelectionError::unanswered);
        return *answer;
    }

    std::optional<Baseline> observe(pid_t pid, const std::string& text) override {
        auto answer = ask<Baseline>([this, pid, text] { return atspi_baseline(*bus_, pid, text); }, atspi_observe_wait);
        return answer;
    }

    bool arrived(pid_t pid, const Baseline& baseline) override {
        auto answer =
            ask<bool>([this, pid, baseline]() -> std::optional<bool> { return atspi_shows_expected(*bus_, pid, baseline); },
                      atspi_arrival_wait);
        return answer.value_or(false);
    }

private:
    // Runs `work` on the AT-SPI thread and waits up to `wait` for its answer; none when it gave
    // none or came too late. A task whose asker has already gone is not run at all.
    template <class T>
    std::optional<T> ask(std::function<std::optional<T>()> work, Clock::duration wait) {
        auto reply = std::make_shared<AtspiReply<std::optional<T>>>();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return std::nullopt;
            tasks_.push_back([weak = std::weak_ptr(reply), work = std::move(work)] {
                if (weak.expired()) return;
                auto value = work();
                if (auto asker = weak.lock()) {
                    std::lock_guard reply_lock(asker->mutex);
                    asker->value = std::move(value);
                    asker->ready.notify_all();
                }
            });
        }
        wake_.notify_all();
        std::unique_lock lock(reply->mutex);
        if (!reply->ready.wait_for(lock, wait, [&] { return reply->value.has_value(); })) return std::nullopt;
        return std::move(*reply->value);
    }

    void run(const std::shared_ptr<AtspiReply<std::string>>& started) {
        auto connected = atspi_connect();
        if (connected) bus_ = std::make_unique<AtspiBus>(*connected);
        {
            std::lock_guard lock(started->mutex);
            started->value = connected ? std::string() : connected.error();
            started->ready.notify_all();
        }
        if (connected) serve();
        bus_.reset();
    }

    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::unique_ptr<AtspiBus> bus_;  // used on the thread only
    std::thread thread_;
};

}  // namespace

base::Expected<std::unique_ptr<Accessibility>, std::string> open_atspi() {
    auto accessibility = std::make_unique<AtspiAccessibility>();
    if (auto started = accessibility->start(); !started) return base::fail(started.error());
    return std::unique_ptr<Accessibility>(std::move(accessibility));
}

}  // namespace platform::accessibility
