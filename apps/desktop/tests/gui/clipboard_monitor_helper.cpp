// A clipboard monitor as clipboard history tools are written: told of every new CLIPBOARD owner
// through XFixes, it asks for UTF8_STRING at once. It prints "ready" once it listens, then one
// line per answer: "read:<text>" (a long text comes as "read-incr"), or "refused" when the owner
// sent nothing. It runs until it is killed.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t monitor_atom(xcb_connection_t* conn, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

void monitor_say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (!conn || xcb_connection_has_error(conn)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const xcb_window_t window = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return 1;
    std::free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
    const xcb_atom_t clipboard = monitor_atom(conn, "CLIPBOARD");
    const xcb_atom_t utf8 = monitor_atom(conn, "UTF8_STRING");
    const xcb_atom_t property = monitor_atom(conn, "MONITOR_COPY");
    const xcb_atom_t incr = monitor_atom(conn, "INCR");
    xcb_xfixes_select_selection_input(conn, window, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // A round trip: the selection is watched before "ready" goes out.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    monitor_say("ready");

    while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto* notice = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
            if (notice->owner != XCB_WINDOW_NONE) {
                xcb_convert_selection(conn, window, clipboard, utf8, property, notice->selection_timestamp);
                xcb_flush(conn);
            }
        } else if (type == XCB_SELECTION_NOTIFY) {
            const auto* answer = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            if (answer->property == XCB_ATOM_NONE) {
                monitor_say("refused");
            } else {
                auto* reply = xcb_get_property_reply(
                    conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
                if (reply && reply->type == incr) {
                    monitor_say("read-incr");
                } else if (reply) {
                    monitor_say("read:" + std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                                      static_cast<std::size_t>(xcb_get_property_value_length(reply))));
                }
                std::free(reply);
                xcb_flush(conn);
            }
        }
        std::free(event);
    }
    xcb_disconnect(conn);
    return 0;
}
