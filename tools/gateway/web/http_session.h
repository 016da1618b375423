// The HTTP side of the server: one session per connection, from the TLS
// handshake (when the server has TLS) through its requests' checks, answers
// and access lines to its end or its hand-over to a WebSocket session. A
// session lives on the server's thread.
#pragma once

#include <string>

#include "gateway/web/http_context.h"
#include "gateway/web/ws_session.h"

// Serves one admitted connection until it closes or becomes a WebSocket.
void ServeConnection(boost::asio::ip::tcp::socket socket, HttpContext* context,
                     AdmissionTicket ticket);

// The same, on a stream of its kind; peer and local are the client's
// endpoint and the address it reached, as text.
template <class Stream>
void ServeHttp(Stream stream, HttpContext* context, AdmissionTicket ticket, std::string peer,
               std::string local);

extern template void ServeHttp<PlainStream>(PlainStream, HttpContext*, AdmissionTicket,
                                            std::string, std::string);
extern template void ServeHttp<TlsStream>(TlsStream, HttpContext*, AdmissionTicket, std::string,
                                          std::string);
