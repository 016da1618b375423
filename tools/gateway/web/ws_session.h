// The WebSocket side of the HTTP server. A page's one session (/streams)
// carries the fragmented MP4 of every tile the page names in its text
// messages ("watch SLOT ID", "leave SLOT"), each message marked with the
// page's slot for it; /stream/ID carries one tile. A session lives on the
// server's thread; a source's thread only posts to it. It is idle while it
// takes no video, whatever control frames or messages it sends, and closed
// once idle for kVideoIdle.
#pragma once

#include <chrono>
#include <string>

#include "gateway/web/http_context.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

constexpr auto kVideoIdle = std::chrono::seconds(10);

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The tile argument of a page's session, which names its tiles itself (no
// tile's handle is negative, and -1 is none).
constexpr int kPageTiles = -2;

// Answers the upgrade and streams the tile (or the page's tiles) until the
// browser leaves, falls idle, or the server stops.
template <class Stream>
void ServeWebSocket(Stream stream, HttpRequest request, HttpContext* context, int tile,
                    AdmissionTicket ticket, std::string peer);

extern template void ServeWebSocket<PlainStream>(PlainStream, HttpRequest, HttpContext*, int,
                                                 AdmissionTicket, std::string);
extern template void ServeWebSocket<TlsStream>(TlsStream, HttpRequest, HttpContext*, int,
                                               AdmissionTicket, std::string);
