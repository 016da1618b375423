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

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/web/http_context.h"
#include "gateway/web/session_stream.h"

constexpr auto kVideoIdle = std::chrono::seconds(10);

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The tile argument of a page's session, which names its tiles itself (no
// tile's handle is negative, and -1 is none).
constexpr int kPageTiles = -2;

// Answers the upgrade and streams the tile (or the page's tiles) until the
// browser leaves, falls idle, or the server stops.
void ServeWebSocket(SessionStream stream, HttpRequest request, HttpContext* context, int tile,
                    AdmissionTicket ticket, std::string peer);
