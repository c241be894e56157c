#pragma once
// Another X client for the clipboard tests, on its own connection and thread: it owns CLIPBOARD
// with forms of its choice (or hangs), plays a clipboard manager that answers SAVE_TARGETS, and
// reads a form of CLIPBOARD as a small client would. The manager saves as the desktops' managers
// do: the owner's TARGETS, then every form in one MULTIPLE conversion (following INCR), and once
// the owner has gone it owns CLIPBOARD with what it saved. Header-only; link xcb.
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::testing {

class X11ClipboardClient {
public:
    using Forms = std::vector<std::pair<std::string, std::string>>;  // target, bytes

    X11ClipboardClient() {
        conn_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask);
        xcb_flush(conn_);
    }
    ~X11ClipboardClient() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(conn_);
    }

    xcb_atom_t atom(std::string_view name) {
        auto* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{0};
        free(reply);
        return value;
    }

    // Owns CLIPBOARD with `forms`; when `hang`, it never answers a request.
    // With `delay`, every form is sent that long after it was asked for.
    void own_clipboard(Forms forms, bool hang = false, std::chrono::milliseconds delay = std::chrono::milliseconds{0}) {
        for (auto& [target, data] : forms) forms_.emplace_back(atom(target), data);
        hang_ = hang;
        delay_ = delay;
        take(atom("CLIPBOARD"));
        thread_ = std::thread([this] { loop(); });
    }
    // Plays a clipboard manager: on SAVE_TARGETS it saves CLIPBOARD's forms and answers.
    void be_manager(bool hang = false) {
        manager_ = true;
        hang_ = hang;
        take(atom("CLIPBOARD_MANAGER"));
        thread_ = std::thread([this] { loop(); });
    }
    bool cleared() const { return cleared_; }
    int requests() const { return requests_; }
    // Reads a form of CLIPBOARD on this thread, as a small client would, following INCR; nothing
    // when refused. `incremental` tells whether the owner sent it in pieces.
    std::optional<std::string> read_clipboard(std::string_view target, bool* incremental = nullptr) {
        const xcb_atom_t property = atom("HELPER_PROP");
        const xcb_atom_t incr = atom("INCR");
        xcb_convert_selection(conn_, window_, atom("CLIPBOARD"), atom(target), property, XCB_CURRENT_TIME);
        xcb_flush(conn_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
        auto take_property = [&](xcb_atom_t& type) -> std::optional<std::string> {
            auto* reply = xcb_get_property_reply(
                conn_, xcb_get_property(conn_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
            if (!reply) return std::nullopt;
            type = reply->type;
            std::string bytes(static_cast<const char*>(xcb_get_property_value(reply)),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            free(reply);
            return bytes;
        };
        while (auto* event = next(deadline)) {
            const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            const xcb_atom_t answered = notified ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : 0;
            free(event);
            if (!notified) continue;
            if (answered == XCB_ATOM_NONE) return std::nullopt;
            xcb_atom_t type = 0;
            auto head = take_property(type);
            if (!head) return std::nullopt;
            if (incremental) *incremental = type == incr;
            if (type != incr) return head;
            std::string whole;
            while (auto* piece_event = next(deadline)) {
                const bool new_value = (piece_event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                                       reinterpret_cast<xcb_property_notify_event_t*>(piece_event)->state ==
                                           XCB_PROPERTY_NEW_VALUE;
                free(piece_event);
                if (!new_value) continue;
                auto piece = take_property(type);
                if (!piece) return std::nullopt;
                if (piece->empty()) return whole;
                whole += *piece;
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    // The UTF8_STRING form the manager saved, if it saved one.
    std::optional<std::string> saved() {
        std::lock_guard lock(mutex_);
        return saved_;
    }
    // Whether the manager owns CLIPBOARD with what it saved, after the owner it saved from went.
    bool keeping() const { return keeping_; }

private:
    void take(xcb_atom_t selection) {
        xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
        free(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr));
        for (const char* name : {"TARGETS", "CLIPBOARD", "SAVE_TARGETS", "UTF8_STRING", "HELPER_PROP"})
            atoms_[name] = atom(name);
    }

    xcb_generic_event_t* next(std::chrono::steady_clock::time_point deadline) {
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (auto* event = xcb_poll_for_event(conn_)) return event;
            pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
        return nullptr;
    }

    void answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(conn_, 0, request.requestor, 0, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn_);
    }

    // Waits for the answer to our conversion of CLIPBOARD; its property, or None.
    xcb_atom_t converted(std::chrono::steady_clock::time_point deadline) {
        while (auto* event = next(deadline)) {
            const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            const xcb_atom_t property = notified ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : 0;
            free(event);
            if (notified) return property;
        }
        return XCB_ATOM_NONE;
    }

    // Takes a property of our window (deleting it), following INCR; nothing when it is not there.
    std::optional<std::pair<xcb_atom_t, std::string>> take_own(xcb_atom_t property,
                                                               std::chrono::steady_clock::time_point deadline) {
        auto take_value = [&](xcb_atom_t& type) -> std::optional<std::string> {
            auto* reply = xcb_get_property_reply(
                conn_, xcb_get_property(conn_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22), nullptr);
            if (!reply) return std::nullopt;
            type = reply->type;
            std::string bytes(static_cast<const char*>(xcb_get_property_value(reply)),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            free(reply);
            if (type == XCB_ATOM_NONE) return std::nullopt;
            return bytes;
        };
        xcb_atom_t type = 0;
        auto head = take_value(type);
        if (!head) return std::nullopt;
        if (type != atom("INCR")) return std::pair{type, std::move(*head)};
        // Deleting the size started the transfer: a piece comes each time the last is taken.
        std::string whole;
        xcb_atom_t whole_type = 0;
        while (auto* event = next(deadline)) {
            const auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
            const bool piece = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notice->window == window_ &&
                               notice->atom == property && notice->state == XCB_PROPERTY_NEW_VALUE;
            free(event);
            if (!piece) continue;
            xcb_atom_t piece_type = 0;
            auto bytes = take_value(piece_type);
            if (!bytes) continue;
            if (bytes->empty()) return std::pair{whole_type, std::move(whole)};
            whole_type = piece_type;
            whole += *bytes;
        }
        return std::nullopt;
    }

    void save_clipboard(const xcb_selection_request_event_t& request) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
        const xcb_atom_t clipboard = atoms_["CLIPBOARD"];
        xcb_convert_selection(conn_, window_, clipboard, atoms_["TARGETS"], atoms_["HELPER_PROP"], XCB_CURRENT_TIME);
        xcb_flush(conn_);
        std::vector<xcb_atom_t> pairs;
        if (converted(deadline) != XCB_ATOM_NONE) {
            if (auto targets = take_own(atoms_["HELPER_PROP"], deadline)) {
                const std::vector<xcb_atom_t> meta = {atoms_["TARGETS"], atom("TIMESTAMP"), atom("MULTIPLE"),
                                                      atoms_["SAVE_TARGETS"]};
                for (std::size_t at = 0; at + 4 <= targets->second.size(); at += 4) {
                    xcb_atom_t target = 0;
                    std::memcpy(&target, targets->second.data() + at, 4);
                    if (std::find(meta.begin(), meta.end(), target) != meta.end()) continue;
                    pairs.push_back(target);
                    pairs.push_back(atom("MANAGER_SAVE_" + std::to_string(pairs.size() / 2)));
                }
            }
        }
        // Every form in one conversion.
        std::vector<std::pair<xcb_atom_t, std::string>> forms;
        const xcb_atom_t list = atom("MANAGER_PAIRS");
        if (!pairs.empty()) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, list, atom("ATOM_PAIR"), 32,
                                static_cast<std::uint32_t>(pairs.size()), pairs.data());
            xcb_convert_selection(conn_, window_, clipboard, atom("MULTIPLE"), list, XCB_CURRENT_TIME);
            xcb_flush(conn_);
            if (converted(deadline) == list) {
                auto* reply = xcb_get_property_reply(
                    conn_, xcb_get_property(conn_, 1, window_, list, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
                std::vector<xcb_atom_t> answered;
                if (reply && reply->format == 32) {
                    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
                    answered.assign(values, values + xcb_get_property_value_length(reply) / 4);
                }
                free(reply);
                for (std::size_t at = 0; at + 1 < answered.size(); at += 2) {
                    if (answered[at + 1] == XCB_ATOM_NONE) continue;
                    if (auto form = take_own(answered[at + 1], deadline)) forms.emplace_back(answered[at], form->second);
                }
            }
        }
        if (forms.empty()) {
            answer(request, XCB_ATOM_NONE);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            for (const auto& [target, data] : forms)
                if (target == atoms_["UTF8_STRING"]) saved_ = data;
        }
        saved_forms_ = std::move(forms);
        answer(request, request.property ? request.property : request.target);
    }

    // Once the owner it saved from has gone, the manager owns CLIPBOARD with what it saved.
    void keep_when_owner_gone() {
        if (!manager_ || saved_forms_.empty() || keeping_) return;
        auto* reply = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_["CLIPBOARD"]), nullptr);
        const bool gone = reply && reply->owner == XCB_WINDOW_NONE;
        free(reply);
        if (!gone) return;
        forms_ = saved_forms_;
        take(atoms_["CLIPBOARD"]);
        keeping_ = true;
    }

    // Runs until the client is destroyed: a manager may be asked long after it started.
    void loop() {
        while (!stop_) {
            auto* event = next(std::chrono::steady_clock::now() + std::chrono::milliseconds{50});
            if (!event) {
                keep_when_owner_gone();
                continue;
            }
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_SELECTION_CLEAR) cleared_ = true;
            if (type == XCB_SELECTION_REQUEST) ++requests_;
            if (type == XCB_SELECTION_REQUEST && !hang_) {
                const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
                const xcb_atom_t property = request.property ? request.property : request.target;
                if (manager_ && request.target == atoms_["SAVE_TARGETS"]) {
                    save_clipboard(request);
                } else if (request.target == atoms_["TARGETS"]) {
                    std::vector<xcb_atom_t> targets = {atoms_["TARGETS"]};
                    for (auto& [target, data] : forms_) targets.push_back(target);
                    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                        static_cast<std::uint32_t>(targets.size()), targets.data());
                    answer(request, property);
                } else {
                    auto form = std::find_if(forms_.begin(), forms_.end(),
                                             [&](const auto& f) { return f.first == request.target; });
                    if (form != forms_.end()) {
                        std::this_thread::sleep_for(delay_);
                        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, form->first, 8,
                                            static_cast<std::uint32_t>(form->second.size()), form->second.data());
                        answer(request, property);
                    } else {
                        answer(request, XCB_ATOM_NONE);
                    }
                }
            }
            free(event);
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    std::map<std::string, xcb_atom_t> atoms_;
    std::vector<std::pair<xcb_atom_t, std::string>> forms_;
    bool hang_ = false;
    std::chrono::milliseconds delay_{0};
    bool manager_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cleared_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::optional<std::string> saved_;
    std::vector<std::pair<xcb_atom_t, std::string>> saved_forms_;  // the loop's thread only
    std::atomic<bool> keeping_{false};
    std::thread thread_;
};

}  // namespace platform::testing
