// The HTTP side of the server: one session per connection, from the TLS
// handshake (when the server has TLS) through its requests' checks, answers
// and access lines to its end or its hand-over to a WebSocket session. A
// session lives on the server's thread.
#pragma once

#include "gateway/web/http_context.h"

// Serves one admitted connection until it closes or becomes a WebSocket.
void ServeConnection(boost::asio::ip::tcp::socket socket, HttpContext* context,
                     AdmissionTicket ticket);
