// WebSocket streaming of a tile over TLS.
#include "gateway/ws_session_impl.h"

template void ServeWebSocket<TlsStream>(TlsStream, HttpRequest, HttpContext*, int, AdmissionTicket,
                                        std::string);
