#pragma once
// The process behind an X client, through X-Resource: the one query the clipboard owner (who reads
// our clipboard) and the target-window layer (whose window is in front) both ask.
// Internal to the GTK platform target.
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace platform::x11 {
namespace detail {

// The record the client-ids request takes per client, as the request's own signature names it.
template <class Request>
struct ClientIdsArgument;
template <class Reply, class Connection, class Count, class Argument>
struct ClientIdsArgument<Reply (*)(Connection, Count, Argument)> {
    using type = std::remove_cv_t<std::remove_pointer_t<Argument>>;
};
using ClientIdQuery = ClientIdsArgument<decltype(&xcb_res_query_client_ids)>::type;

}  // namespace detail

// The process id of the client that owns `window`'s id range; 0 when the server does not know it
// or the request fails. The server answers only the kind of id asked for (the local client pid).
inline std::uint32_t local_client_pid(xcb_connection_t* connection, std::uint32_t window) {
    const detail::ClientIdQuery query{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_res_query_client_ids_reply(connection, xcb_res_query_client_ids(connection, 1, &query), &error);
    std::free(error);
    if (!reply) return 0;
    std::uint32_t pid = 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
        pid = *xcb_res_client_id_value_value(it.data);
        break;
    }
    std::free(reply);
    return pid;
}

}  // namespace platform::x11
