// The CLIPBOARD owner on XCB: one thread with its own connection and a hidden window
// "TambleClipboard-<uuid>". Everything that talks to the server happens on that thread; other
// threads post requests and wait for them. Readers' processes come from X-Resource, owner changes
// from XFixes, and large contents travel by INCR both ways.
#include "platform/clipboard.h"

#include "x11_client_pid.h"

#include "base/uuid.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::clipboard {
namespace {

using ClipClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto clip_start_bound = 500ms;      // a request must start on the owner thread in this time
constexpr auto clip_target_bound = 500ms;     // one target of a foreign owner
constexpr auto clip_snapshot_bound = 2000ms;  // the whole snapshot
constexpr auto clip_hand_over_bound = 3000ms;
constexpr auto clip_incr_stall = 5000ms;      // a reader that stops taking INCR chunks is dropped
constexpr std::size_t clip_incr_chunk_limit = 256 * 1024;

// A request posted to the owner thread; the thread skips it when the poster gave up before it began.
struct ClipTask {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool cancelled = false;
    bool done = false;
};

// One INCR reply being sent to a reader.
struct ClipOutgoing {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    xcb_atom_t type = 0;
    std::uint8_t format = 8;
    SecretBytes data;
    std::size_t offset = 0;
    bool final_sent = false;
    ClipClock::time_point last = ClipClock::now();
};

struct ClipItem {
    xcb_atom_t target = 0;
    xcb_atom_t type = 0;
    Entry entry;
};

struct ClipConverted {
    xcb_atom_t type = 0;
    std::uint8_t format = 8;
    SecretBytes data;
};

class X11Clipboard final : public Clipboard {
public:
    ~X11Clipboard() override;
    static base::Expected<std::unique_ptr<Clipboard>, std::string> open();

    base::Expected<Snapshot, SnapshotFailure> snapshot() override;
    base::Expected<Written, Error> write_text(std::string_view text, bool private_form) override;
    base::Expected<std::string, TextReadFailure> read_text() override;
    base::Expected<std::uint32_t, Error> sequence() override;
    base::Expected<bool, Error> owned() override;
    bool tracks_readers() override { return have_res_; }
    void track(std::vector<std::uint32_t> refused_pids) override;
    void arm() override;
    std::vector<Read> reads() override;
    Restored restore(const Snapshot& snapshot, std::uint32_t expected_sequence) override;
    bool history_enabled() override;
    bool history_contains(std::string_view text) override;
    HandOver hand_over() override;

private:
    X11Clipboard() = default;
    std::string setup();
    void loop();
    // Runs `work` on the owner thread: busy when it did not start within 500 ms.
    template <class R>
    base::Expected<R, Error> call(std::function<R()> work);

    // Owner-thread helpers.
    xcb_atom_t atom(std::string_view name);
    std::string atom_name(xcb_atom_t atom);
    void handle(xcb_generic_event_t* event);
    void serve(const xcb_selection_request_event_t& request);
    // One target of our contents into the requestor's property; false when refused.
    bool convert_for(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
    // The pairs a MULTIPLE request lists; false when the list cannot be read.
    bool convert_multiple(xcb_window_t requestor, xcb_atom_t property);
    void send_chunk(ClipOutgoing& out);
    void drop_stalled();
    bool pump_until(const std::function<bool()>& done, ClipClock::time_point deadline);
    std::optional<xcb_timestamp_t> server_time(ClipClock::time_point deadline);
    xcb_window_t owner_of(xcb_atom_t selection);
    std::uint32_t pid_of(xcb_window_t window);
    bool take(std::vector<Entry> entries, bool private_form, bool dictation);
    void forget_contents();
    std::optional<ClipConverted> convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                                         ClipClock::time_point deadline, std::size_t budget, bool& too_large);
    base::Expected<Snapshot, SnapshotFailure> snapshot_on_thread();
    base::Expected<std::string, TextReadFailure> read_text_on_thread();

    // Shared with the posting threads.
    std::mutex queue_mutex_;
    std::deque<std::shared_ptr<ClipTask>> queue_;
    std::atomic<bool> running_{false};
    bool stopping_ = false;
    int wake_fd_ = -1;
    std::thread thread_;
    std::thread::id thread_id_;

    // Under reads_mutex_: the read log of the current contents.
    std::mutex reads_mutex_;
    std::vector<Read> reads_;
    std::vector<std::uint32_t> refused_;
    bool armed_ = false;
    SecretBytes dictation_text_;  // the text of the current contents when they are a dictation

    // Owner thread only.
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    std::uint8_t xfixes_event_ = 0;
    bool have_res_ = false;
    std::map<std::string, xcb_atom_t, std::less<>> atoms_;
    std::vector<ClipItem> contents_;
    bool owned_ = false;
    bool contents_private_ = false;
    xcb_timestamp_t acquired_ = 0;
    std::uint32_t sequence_ = 1;
    std::vector<ClipOutgoing> outgoing_;
    std::size_t chunk_ = clip_incr_chunk_limit;
    // The answer to our own conversion in flight.
    xcb_atom_t pending_selection_ = 0;
    bool pending_notified_ = false;
    xcb_atom_t pending_property_ = 0;
    std::optional<xcb_timestamp_t> stamp_;
    std::uint64_t incoming_new_values_ = 0;
    bool convert_unanswered_ = false;  // the last conversion ran out of time
};

X11Clipboard::~X11Clipboard() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(queue_mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Expected<std::unique_ptr<Clipboard>, std::string> X11Clipboard::open() {
    std::unique_ptr<X11Clipboard> self(new X11Clipboard());
    self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->wake_fd_ < 0) return base::fail(std::string("The clipboard thread could not be started."));
    std::mutex ready_mutex;
    std::condition_variable ready_changed;
    std::optional<std::string> ready;
    X11Clipboard* raw = self.get();
    self->thread_ = std::thread([raw, &ready_mutex, &ready_changed, &ready] {
        raw->thread_id_ = std::this_thread::get_id();
        std::string error = raw->setup();
        {
            std::lock_guard lock(ready_mutex);
            ready = error;
        }
        ready_changed.notify_all();
        if (!error.empty()) return;
        raw->loop();
    });
    std::unique_lock lock(ready_mutex);
    ready_changed.wait(lock, [&] { return ready.has_value(); });
    if (!ready->empty()) {
        lock.unlock();
        self->thread_.join();
        return base::fail(*ready);
    }
    return std::unique_ptr<Clipboard>(std::move(self));
}

std::string X11Clipboard::setup() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (!conn_ || xcb_connection_has_error(conn_)) {
        if (conn_) xcb_disconnect(conn_);
        conn_ = nullptr;
        return "The X display could not be opened.";
    }
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return "The X server lacks the XFIXES extension.";
    }
    xfixes_event_ = xfixes->first_event;
    free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn_, &xcb_res_id);
    if (res && res->present) {
        if (auto* version = xcb_res_query_version_reply(conn_, xcb_res_query_version(conn_, 1, 2), nullptr)) {
            have_res_ = version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2);
            free(version);
        }
    }
    const std::uint32_t max_bytes = xcb_get_maximum_request_length(conn_) * 4;
    chunk_ = std::min<std::size_t>(clip_incr_chunk_limit, max_bytes > 1024 ? max_bytes - 1024 : 1024);

    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask_values);
    const std::string title = "TambleClipboard-" + base::Uuid::random_v4().to_string();
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_xfixes_select_selection_input(conn_, window_, atom("CLIPBOARD"),
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    for (const char* name : {"TARGETS", "TIMESTAMP", "MULTIPLE", "ATOM_PAIR", "INCR", "ATOM", "INTEGER",
                             "CLIPBOARD_MANAGER", "SAVE_TARGETS", "_SORVANE_STAMP", "_SORVANE_CONVERT"})
        atom(name);
    xcb_flush(conn_);
    if (xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return "The X display could not be opened.";
    }
    running_ = true;
    return {};
}

void X11Clipboard::loop() {
    const int fd = xcb_get_file_descriptor(conn_);
    for (;;) {
        xcb_flush(conn_);
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            handle(event);
            free(event);
        }
        if (xcb_connection_has_error(conn_)) break;
        std::shared_ptr<ClipTask> task;
        {
            std::lock_guard lock(queue_mutex_);
            if (stopping_) break;
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (task) {
            {
                std::lock_guard lock(task->mutex);
                if (task->cancelled) continue;
                task->started = true;
            }
            task->work();
            {
                std::lock_guard lock(task->mutex);
                task->done = true;
            }
            task->changed.notify_all();
            continue;
        }
        drop_stalled();
        xcb_flush(conn_);
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Wakes now and then so that stalled INCR readers are dropped.
        if (::poll(fds, 2, outgoing_.empty() ? -1 : 500) > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
        }
    }
    running_ = false;
    // Requests still queued never start; their posters are told, and later ones are refused at once.
    std::deque<std::shared_ptr<ClipTask>> left;
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        left.swap(queue_);
    }
    for (auto& task : left) {
        std::lock_guard lock(task->mutex);
        task->cancelled = true;
        task->changed.notify_all();
    }
    forget_contents();
    xcb_disconnect(conn_);
    conn_ = nullptr;
}

template <class R>
base::Expected<R, Error> X11Clipboard::call(std::function<R()> work) {
    if (!running_) return base::fail(Error::unavailable);
    if (std::this_thread::get_id() == thread_id_) return work();
    auto result = std::make_shared<std::optional<R>>();
    auto task = std::make_shared<ClipTask>();
    task->work = [result, work = std::move(work)] { *result = work(); };
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) return base::fail(Error::unavailable);
        queue_.push_back(task);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    std::unique_lock lock(task->mutex);
    if (!task->changed.wait_for(lock, clip_start_bound, [&] { return task->started || task->cancelled; })) {
        task->cancelled = true;
        return base::fail(Error::busy);
    }
    if (!task->started) return base::fail(Error::unavailable);
    // Every step on the thread is bounded by its own deadline, so this wait ends.
    task->changed.wait(lock, [&] { return task->done; });
    return std::move(**result);
}

xcb_atom_t X11Clipboard::atom(std::string_view name) {
    if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
    xcb_atom_t value = XCB_ATOM_NONE;
    if (auto* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)) {
        value = reply->atom;
        free(reply);
    }
    if (value != XCB_ATOM_NONE) atoms_.emplace(std::string(name), value);
    return value;
}

std::string X11Clipboard::atom_name(xcb_atom_t value) {
    for (const auto& [name, known] : atoms_)
        if (known == value) return name;
    std::string name;
    if (auto* reply = xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, value), nullptr)) {
        name.assign(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
        free(reply);
    }
    if (!name.empty()) atoms_.emplace(name, value);
    return name;
}

void X11Clipboard::handle(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == 0) return;  // an error of a reader's window that has gone: nothing to do
    if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
        if (notify->selection != atom("CLIPBOARD")) return;
        if (++sequence_ == 0) sequence_ = 1;
        if (notify->owner != window_) forget_contents();
        return;
    }
    switch (type) {
        case XCB_SELECTION_REQUEST:
            serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            return;
        case XCB_SELECTION_CLEAR: {
            auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
            if (clear->selection == atom("CLIPBOARD")) forget_contents();
            return;
        }
        case XCB_SELECTION_NOTIFY: {
            auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            if (notify->requestor == window_ && notify->selection == pending_selection_) {
                pending_notified_ = true;
                pending_property_ = notify->property;
            }
            return;
        }
        case XCB_PROPERTY_NOTIFY: {
            auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (property->window == window_) {
                if (property->atom == atom("_SORVANE_STAMP")) stamp_ = property->time;
                if (property->atom == atom("_SORVANE_CONVERT") && property->state == XCB_PROPERTY_NEW_VALUE)
                    ++incoming_new_values_;
                return;
            }
            if (property->state != XCB_PROPERTY_DELETE) return;
            for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
                if (it->requestor != property->window || it->property != property->atom) continue;
                send_chunk(*it);
                if (it->final_sent) outgoing_.erase(it);
                return;
            }
            return;
        }
        default: return;
    }
}

void X11Clipboard::send_chunk(ClipOutgoing& out) {
    const std::size_t unit = out.format / 8;
    std::size_t length = std::min(chunk_ - chunk_ % 4, out.data.size() - out.offset);
    length -= length % unit;
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, out.requestor, out.property, out.type, out.format,
                        static_cast<std::uint32_t>(length / unit), out.data.bytes().data() + out.offset);
    out.offset += length;
    if (length == 0) out.final_sent = true;  // the zero-length property ends the transfer
    out.last = ClipClock::now();
}

void X11Clipboard::drop_stalled() {
    const auto now = ClipClock::now();
    std::erase_if(outgoing_, [&](const ClipOutgoing& out) { return now - out.last > clip_incr_stall; });
}

bool X11Clipboard::convert_for(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    if (target == atom("TARGETS")) {
        std::vector<xcb_atom_t> targets = {atom("TARGETS"), atom("TIMESTAMP"), atom("MULTIPLE")};
        for (const auto& item : contents_) targets.push_back(item.target);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        return true;
    }
    if (target == atom("TIMESTAMP")) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &acquired_);
        return true;
    }
    auto item = std::find_if(contents_.begin(), contents_.end(),
                             [&](const ClipItem& candidate) { return candidate.target == target; });
    if (item == contents_.end()) return false;
    if (is_text_target(item->entry.target)) {
        const std::uint32_t pid = pid_of(requestor);
        const bool manager = pid != 0 && pid == pid_of(owner_of(atom("CLIPBOARD_MANAGER")));
        std::lock_guard lock(reads_mutex_);
        const bool refused = !manager && pid != 0 && std::find(refused_.begin(), refused_.end(), pid) != refused_.end();
        reads_.push_back(Read{pid, armed_, refused, manager});
        if (refused) return false;
    }
    const Entry& entry = item->entry;
    const std::size_t unit = entry.format / 8;
    if (entry.data.size() > chunk_) {
        // Too big for one request: announce the size and send it as the reader deletes.
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, mask);
        const auto size = static_cast<std::uint32_t>(entry.data.size());
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atom("INCR"), 32, 1, &size);
        std::erase_if(outgoing_,
                      [&](const ClipOutgoing& out) { return out.requestor == requestor && out.property == property; });
        outgoing_.push_back(ClipOutgoing{requestor, property, item->type, entry.format, entry.data});
    } else {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, item->type, entry.format,
                            static_cast<std::uint32_t>(entry.data.size() / unit), entry.data.bytes().data());
    }
    return true;
}

bool X11Clipboard::convert_multiple(xcb_window_t requestor, xcb_atom_t property) {
    // ICCCM: the requestor's property lists (target, property) pairs; each is converted in turn,
    // and a pair that could not be is answered by setting its property to None.
    constexpr std::uint32_t longest_list = 2 * 1024;  // in 32-bit units: 1024 pairs
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longest_list), nullptr);
    if (!reply) return false;
    std::vector<xcb_atom_t> pairs;
    if (reply->type != XCB_ATOM_NONE && reply->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        pairs.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    pairs.resize(pairs.size() - pairs.size() % 2);
    if (pairs.empty()) return false;
    for (std::size_t at = 0; at < pairs.size(); at += 2) {
        const xcb_atom_t target = pairs[at];
        const xcb_atom_t into = pairs[at + 1];
        if (into == XCB_ATOM_NONE || target == atom("MULTIPLE") || !convert_for(requestor, target, into))
            pairs[at + 1] = XCB_ATOM_NONE;
    }
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atom("ATOM_PAIR"), 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    return true;
}

void X11Clipboard::serve(const xcb_selection_request_event_t& request) {
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    xcb_atom_t answered = XCB_ATOM_NONE;
    // ICCCM: a request stamped before we took the selection is about an earlier owner.
    const bool ours = request.selection == atom("CLIPBOARD") && owned_ && request.owner == window_ &&
                      (request.time == XCB_CURRENT_TIME || request.time >= acquired_);
    if (ours && request.target == atom("MULTIPLE")) {
        // A MULTIPLE request without a property has no list to convert.
        if (request.property != XCB_ATOM_NONE && convert_multiple(request.requestor, request.property))
            answered = request.property;
    } else if (ours && convert_for(request.requestor, request.target, property)) {
        answered = property;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = answered;
    xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(conn_);
}

bool X11Clipboard::pump_until(const std::function<bool()>& done, ClipClock::time_point deadline) {
    const int fd = xcb_get_file_descriptor(conn_);
    for (;;) {
        xcb_flush(conn_);
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            handle(event);
            free(event);
        }
        if (done()) return true;
        if (xcb_connection_has_error(conn_)) return false;
        const auto now = ClipClock::now();
        if (now >= deadline) return false;
        // What the events asked of us (the next piece of an INCR reply) goes out before we sleep:
        // the reader waits for it.
        xcb_flush(conn_);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[1] = {{fd, POLLIN, 0}};
        ::poll(fds, 1, static_cast<int>(left));
    }
}

// A server timestamp, as ICCCM asks of owners and requestors: the time of a zero-length append.
std::optional<xcb_timestamp_t> X11Clipboard::server_time(ClipClock::time_point deadline) {
    stamp_.reset();
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atom("_SORVANE_STAMP"), XCB_ATOM_INTEGER, 32, 0,
                        nullptr);
    if (!pump_until([&] { return stamp_.has_value(); }, deadline)) return std::nullopt;
    return stamp_;
}

xcb_window_t X11Clipboard::owner_of(xcb_atom_t selection) {
    xcb_window_t owner = XCB_WINDOW_NONE;
    if (auto* reply = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr)) {
        owner = reply->owner;
        free(reply);
    }
    return owner;
}

std::uint32_t X11Clipboard::pid_of(xcb_window_t window) {
    if (!have_res_ || window == XCB_WINDOW_NONE) return 0;
    return x11::local_client_pid(conn_, window);
}

void X11Clipboard::forget_contents() {
    // The bytes may be a password the user copied: they do not outlive our ownership.
    contents_.clear();
    outgoing_.clear();
    owned_ = false;
    contents_private_ = false;
    std::lock_guard lock(reads_mutex_);
    dictation_text_.wipe();
}

bool X11Clipboard::take(std::vector<Entry> entries, bool private_form, bool dictation) {
    const auto deadline = ClipClock::now() + clip_start_bound;
    auto time = server_time(deadline);
    if (!time) return false;
    std::vector<ClipItem> items;
    for (auto& entry : entries) {
        const xcb_atom_t target = atom(entry.target);
        const xcb_atom_t type = atom(entry.type);
        if (target == XCB_ATOM_NONE || type == XCB_ATOM_NONE) return false;
        items.push_back(ClipItem{target, type, std::move(entry)});
    }
    std::string text;
    if (dictation && !items.empty()) text = std::string(items.front().entry.data.view());
    xcb_set_selection_owner(conn_, window_, atom("CLIPBOARD"), *time);
    // The owner reply comes after the XFixes notice of our own change, so the sequence counts it.
    const bool taken = owner_of(atom("CLIPBOARD")) == window_;
    // A monitor told of the new owner may ask before the contents are in place: its request waits
    // for them, so that it gets the new contents and counts in the new read log.
    std::vector<xcb_selection_request_event_t> asked_at_once;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_)) {
        if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST)
            asked_at_once.push_back(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        else
            handle(event);
        free(event);
    }
    if (!taken) {
        ::explicit_bzero(text.data(), text.size());
        for (const auto& request : asked_at_once) serve(request);
        return false;
    }
    contents_ = std::move(items);
    owned_ = true;
    contents_private_ = private_form;
    acquired_ = *time;
    {
        // Transfers already under way keep their own copy and finish.
        std::lock_guard lock(reads_mutex_);
        reads_.clear();
        armed_ = false;
        dictation_text_ = SecretBytes(text);
        ::explicit_bzero(text.data(), text.size());
    }
    for (const auto& request : asked_at_once) serve(request);
    return true;
}

std::optional<ClipConverted> X11Clipboard::convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                                                   ClipClock::time_point deadline, std::size_t budget,
                                                   bool& too_large) {
    const xcb_atom_t property = atom("_SORVANE_CONVERT");
    xcb_delete_property(conn_, window_, property);
    pending_selection_ = selection;
    pending_notified_ = false;
    pending_property_ = XCB_ATOM_NONE;
    xcb_convert_selection(conn_, window_, selection, target, property, time);
    const bool answered = pump_until([&] { return pending_notified_; }, deadline);
    pending_selection_ = 0;
    convert_unanswered_ = !answered;
    if (!answered || pending_property_ == XCB_ATOM_NONE) return std::nullopt;

    // Appends the property's bytes to `into` and deletes it; false when it is not there.
    auto read_property = [&](xcb_atom_t& type, std::uint8_t& format, std::vector<std::uint8_t>& into) {
        auto* reply = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x7fffffff), nullptr);
        if (!reply) return false;
        const bool present = reply->type != XCB_ATOM_NONE;
        type = reply->type;
        format = reply->format ? reply->format : 8;
        auto* value = static_cast<std::uint8_t*>(xcb_get_property_value(reply));
        const auto bytes = static_cast<std::size_t>(xcb_get_property_value_length(reply));  // already in bytes
        if (into.size() + bytes > budget) too_large = true;
        else append_wiping(into, value, bytes);
        ::explicit_bzero(value, bytes);
        free(reply);
        return present;
    };
    std::vector<std::uint8_t> bytes;
    auto wiped = [&] {
        if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
        return std::nullopt;
    };
    ClipConverted head;
    if (!read_property(head.type, head.format, bytes)) return wiped();
    if (too_large) return wiped();
    if (head.type != atom("INCR")) {
        head.data = SecretBytes(std::move(bytes));
        return head;
    }
    // INCR: the owner writes the next piece each time we delete the last; an empty piece ends it.
    ::explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
    ClipConverted whole;
    std::uint64_t seen = incoming_new_values_;
    for (;;) {
        if (!pump_until([&] { return incoming_new_values_ != seen; }, deadline)) {
            convert_unanswered_ = true;
            return wiped();
        }
        seen = incoming_new_values_;
        const std::size_t before = bytes.size();
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 8;
        if (!read_property(type, format, bytes)) continue;
        if (too_large) return wiped();
        if (whole.type == XCB_ATOM_NONE) {
            whole.type = type;
            whole.format = format;
        }
        if (bytes.size() == before) {
            whole.data = SecretBytes(std::move(bytes));
            return whole;
        }
    }
}

base::Expected<Snapshot, SnapshotFailure> X11Clipboard::snapshot_on_thread() {
    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_window_t owner = owner_of(clipboard);
    if (owner == window_ && owned_) {
        // Never ask ourselves through the server: this thread is the one that would answer.
        Snapshot copy;
        for (const auto& item : contents_) copy.entries.push_back(item.entry);
        return copy;
    }
    if (owner == XCB_WINDOW_NONE) return Snapshot{};
    const auto start = ClipClock::now();
    const auto overall = start + clip_snapshot_bound;
    auto bounded = [&] { return std::min(overall, ClipClock::now() + clip_target_bound); };
    auto failure = [&] {
        return ClipClock::now() >= overall ? SnapshotFailure::too_slow : SnapshotFailure::conversion_failed;
    };
    auto time = server_time(bounded());
    if (!time) return base::fail(failure());
    bool too_large = false;
    auto targets = convert(clipboard, atom("TARGETS"), *time, bounded(), snapshot_byte_limit, too_large);
    if (!targets) return base::fail(too_large ? SnapshotFailure::too_large : failure());
    std::vector<xcb_atom_t> offered;
    if (targets->format == 32) {
        const auto& bytes = targets->data.bytes();
        for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
            xcb_atom_t value = 0;
            std::memcpy(&value, bytes.data() + at, 4);
            if (std::find(offered.begin(), offered.end(), value) == offered.end()) offered.push_back(value);
        }
    }
    std::vector<Entry> converted;
    std::size_t total = 0;
    for (xcb_atom_t target : offered) {
        std::string name = atom_name(target);
        if (name.empty()) return base::fail(SnapshotFailure::conversion_failed);
        if (classify_target(name) == TargetClass::meta) continue;
        auto reply = convert(clipboard, target, *time, bounded(), snapshot_byte_limit - total, too_large);
        if (too_large) return base::fail(SnapshotFailure::too_large);
        if (!reply) return base::fail(failure());
        total += reply->data.size();
        converted.push_back(Entry{std::move(name), atom_name(reply->type), reply->format, std::move(reply->data)});
    }
    return assemble_snapshot(std::move(converted));
}

base::Expected<Snapshot, SnapshotFailure> X11Clipboard::snapshot() {
    auto result = call<base::Expected<Snapshot, SnapshotFailure>>([this] { return snapshot_on_thread(); });
    if (!result) return base::fail(SnapshotFailure::unavailable);
    return std::move(*result);
}

base::Expected<std::string, TextReadFailure> X11Clipboard::read_text_on_thread() {
    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_window_t owner = owner_of(clipboard);
    if (owner == window_ && owned_) {
        std::vector<Entry> entries;
        for (const auto& item : contents_) entries.push_back(item.entry);
        return text_of_entries(entries);
    }
    if (owner == XCB_WINDOW_NONE) return std::string();
    // Each answer of the owner is awaited at most this long.
    auto bounded = [] { return ClipClock::now() + clip_target_bound; };
    auto time = server_time(bounded());
    if (!time) return base::fail(TextReadFailure::busy);
    bool too_large = false;
    auto targets = convert(clipboard, atom("TARGETS"), *time, bounded(), snapshot_byte_limit, too_large);
    if (!targets && convert_unanswered_) return base::fail(TextReadFailure::busy);
    // An owner that refuses TARGETS is still asked for the text itself.
    if (targets && targets->format == 32) {
        std::vector<xcb_atom_t> offered;
        const auto& bytes = targets->data.bytes();
        for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
            xcb_atom_t value = 0;
            std::memcpy(&value, bytes.data() + at, 4);
            offered.push_back(value);
        }
        const auto offers = [&](xcb_atom_t wanted) {
            return wanted != XCB_ATOM_NONE && std::find(offered.begin(), offered.end(), wanted) != offered.end();
        };
        const xcb_atom_t hint = atom(private_hint_target);
        if (offers(hint)) {
            auto marked = convert(clipboard, hint, *time, bounded(), 4096, too_large);
            if (!marked && convert_unanswered_) return base::fail(TextReadFailure::busy);
            if (marked && marked->data.view() == private_hint_value) return std::string();
        }
        if (!offers(atom("UTF8_STRING"))) return std::string();
    }
    too_large = false;
    auto text = convert(clipboard, atom("UTF8_STRING"), *time, bounded(), text_read_byte_limit, too_large);
    if (too_large) return base::fail(TextReadFailure::too_large);
    if (!text) {
        if (convert_unanswered_) return base::fail(TextReadFailure::busy);
        return std::string();  // the owner has no such form after all
    }
    return decode_clipboard_text(text->data.view());
}

base::Expected<std::string, TextReadFailure> X11Clipboard::read_text() {
    auto result = call<base::Expected<std::string, TextReadFailure>>([this] { return read_text_on_thread(); });
    if (!result) return base::fail(TextReadFailure::busy);
    return std::move(*result);
}

base::Expected<Written, Error> X11Clipboard::write_text(std::string_view text, bool private_form) {
    auto entries = std::make_shared<std::vector<Entry>>(text_entries(text, private_form));
    auto result = call<std::optional<Written>>([this, entries, private_form]() -> std::optional<Written> {
        if (!take(std::move(*entries), private_form, true)) return std::nullopt;
        return Written{sequence_};
    });
    if (!result) return base::fail(result.error());
    if (!*result) return base::fail(Error::failed);
    return **result;
}

base::Expected<std::uint32_t, Error> X11Clipboard::sequence() {
    return call<std::uint32_t>([this] {
        // Owner changes already on their way are counted before answering.
        xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
        free(sync);
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_)) {
            handle(event);
            free(event);
        }
        return sequence_;
    });
}

base::Expected<bool, Error> X11Clipboard::owned() {
    return call<bool>([this] { return owned_ && owner_of(atom("CLIPBOARD")) == window_; });
}

void X11Clipboard::track(std::vector<std::uint32_t> refused_pids) {
    std::lock_guard lock(reads_mutex_);
    refused_ = std::move(refused_pids);
}

void X11Clipboard::arm() {
    std::lock_guard lock(reads_mutex_);
    armed_ = true;
}

std::vector<Read> X11Clipboard::reads() {
    std::lock_guard lock(reads_mutex_);
    return reads_;
}

Restored X11Clipboard::restore(const Snapshot& snapshot, std::uint32_t expected_sequence) {
    auto entries = std::make_shared<std::vector<Entry>>(snapshot.entries);
    auto result = call<Restored>([this, entries, expected_sequence] {
        // Check and take in one step: no other write can come between on this thread.
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_)) {
            handle(event);
            free(event);
        }
        if (expected_sequence == 0 || expected_sequence != sequence_ || !owned_ ||
            owner_of(atom("CLIPBOARD")) != window_)
            return Restored{RestoreStatus::newer_copy_kept, sequence_};
        if (entries->empty()) {
            // It was empty before: give the selection up, so that it is empty again.
            auto time = server_time(ClipClock::now() + clip_start_bound);
            if (!time) return Restored{RestoreStatus::unavailable, sequence_};
            xcb_set_selection_owner(conn_, XCB_WINDOW_NONE, atom("CLIPBOARD"), *time);
            const bool released = owner_of(atom("CLIPBOARD")) == XCB_WINDOW_NONE;
            while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_)) {
                handle(event);
                free(event);
            }
            forget_contents();
            return Restored{released ? RestoreStatus::restored : RestoreStatus::failed, sequence_};
        }
        // A password manager's copy is private again once it is back: no clipboard manager keeps it.
        const bool private_form = marks_private(*entries);
        if (!take(std::move(*entries), private_form, false)) return Restored{RestoreStatus::failed, sequence_};
        return Restored{RestoreStatus::restored, sequence_};
    });
    if (!result) return Restored{RestoreStatus::unavailable, 0};
    return *result;
}

bool X11Clipboard::history_enabled() {
    auto result = call<bool>([this] { return owner_of(atom("CLIPBOARD_MANAGER")) != XCB_WINDOW_NONE; });
    return result && *result;
}

bool X11Clipboard::history_contains(std::string_view text) {
    auto manager = call<std::uint32_t>([this] { return pid_of(owner_of(atom("CLIPBOARD_MANAGER"))); });
    if (!manager || *manager == 0) return false;
    const auto deadline = ClipClock::now() + 1s;
    for (;;) {
        {
            std::lock_guard lock(reads_mutex_);
            if (dictation_text_.size() == text.size() && dictation_text_.view() == text &&
                std::any_of(reads_.begin(), reads_.end(),
                            [&](const Read& read) { return read.pid == *manager && !read.refused; }))
                return true;
        }
        if (ClipClock::now() >= deadline) return false;
        std::this_thread::sleep_for(25ms);
    }
}

HandOver X11Clipboard::hand_over() {
    auto result = call<HandOver>([this] {
        if (!owned_ || contents_private_ || owner_of(atom("CLIPBOARD")) != window_) return HandOver::nothing_to_save;
        const xcb_atom_t manager = atom("CLIPBOARD_MANAGER");
        if (owner_of(manager) == XCB_WINDOW_NONE) return HandOver::no_manager;
        const auto deadline = ClipClock::now() + clip_hand_over_bound;
        auto time = server_time(deadline);
        if (!time) return HandOver::refused;
        // The manager asks for our targets while we wait; the pump serves it.
        pending_selection_ = manager;
        pending_notified_ = false;
        pending_property_ = XCB_ATOM_NONE;
        xcb_convert_selection(conn_, window_, manager, atom("SAVE_TARGETS"), atom("_SORVANE_CONVERT"), *time);
        const bool answered = pump_until([&] { return pending_notified_; }, deadline);
        pending_selection_ = 0;
        return answered && pending_property_ != XCB_ATOM_NONE ? HandOver::saved : HandOver::refused;
    });
    return result ? *result : HandOver::refused;
}

}  // namespace

base::Expected<std::unique_ptr<Clipboard>, std::string> open_x11_clipboard() { return X11Clipboard::open(); }

}  // namespace platform::clipboard
