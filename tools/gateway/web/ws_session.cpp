// WebSocket streaming of a tile over plain TCP.
#include "gateway/web/ws_session_accept.h"

template void ServeWebSocket<PlainStream>(PlainStream, HttpRequest, HttpContext*, int,
                                          AdmissionTicket, std::string);
