// The WebSocket session's accept, apart from the rest of its template so
// that its TLS instantiation builds in a file of its own.
#pragma once

#include "gateway/web/ws_session_impl.h"

namespace ws_session_detail {

template <class Stream>
void WsSession<Stream>::Run(HttpRequest request) {
    path_ = std::string(request.target());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(
        websocket::stream_base::timeout{kHeaderTime, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, kServerName);
    }));
    ws_.read_message_max(kMaxIncoming);
    ws_.binary(true);
    // Every completion is a member bound the same way: one type of
    // handler, so that each of Beast's operations is made once, not once
    // per lambda (over TLS, their code is most of the build time).
    ws_.async_accept(request, beast::bind_front_handler(&WsSession<Stream>::OnAccept,
                                                        this->shared_from_this()));
}

}  // namespace ws_session_detail
