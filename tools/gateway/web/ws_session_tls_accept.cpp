// The accept of a WebSocket over TLS.
#include "gateway/web/ws_session_accept.h"

template void ws_session_detail::WsSession<TlsStream>::Run(HttpRequest);
