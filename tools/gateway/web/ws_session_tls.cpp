// WebSocket streaming of a tile over TLS; its accept is in
// ws_session_tls_accept.cpp, so that the two build side by side.
#include "gateway/web/ws_session_impl.h"

template void ServeWebSocket<TlsStream>(TlsStream, HttpRequest, HttpContext*, int, AdmissionTicket,
                                        std::string);
