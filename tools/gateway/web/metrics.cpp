// The Prometheus text format.
#include "gateway/web/metrics.h"

namespace {

// Writes counters as Prometheus text: for each metric a HELP and a TYPE line, then its samples.
// MetricsText takes the tiles' metrics from a table, with one sample per tile, and adds those of
// the connections and requests one after another. It works on the values it is handed and keeps
// nothing between calls. Tile ids come from outside this code, so they are escaped before they go
// into a label: the id a"b is written as a\"b, and a line break as a backslash and an n, which
// keeps each sample on its line.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Call it once per metric, right before its samples. The help text goes out unescaped, so it must
// hold no backslash or line break.
void Family(std::string* out, const char* name, const char* type, const char* help) {
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Takes the labels ready made, with their values already quoted and escaped. Labels tile="a" and
// value 1 give name{tile="a"} 1; with no labels the braces are left out.
void Sample(std::string* out, const char* name, const std::string& labels, uint64_t value) {
    *out += name + (labels.empty() ? std::string() : "{" + labels + "}") + " " +
            std::to_string(value) + "\n";
}

}  // namespace

std::string MetricsText(const std::vector<TileHub::Counters>& tiles,
                        const AdmissionCounts& admission, const HttpCounters& http) {
    std::string out;
    struct TileFamily {
        const char* name;
        const char* type;
        const char* help;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        uint64_t (*value)(const TileHub::Counters&);
    };
    const TileFamily families[] = {
        {"gateway_tile_frames_total", "counter", "Frames the tile passed on.",
         [](const TileHub::Counters& t) { return t.frames; }},
        {"gateway_tile_bytes_total", "counter", "Bytes of H.264 the tile received.",
         [](const TileHub::Counters& t) { return t.bytes; }},
        {"gateway_tile_viewers", "gauge", "Browsers watching the tile.",
         [](const TileHub::Counters& t) { return static_cast<uint64_t>(t.viewers); }},
        {"gateway_tile_reconnects_total", "counter",
         "Connections of the source after a loss, or replacing a live one.",
         [](const TileHub::Counters& t) { return t.reconnects; }},
        {"gateway_tile_drops_total", "counter", "Messages dropped for browsers that fell behind.",
         [](const TileHub::Counters& t) { return t.drops; }},
        {"gateway_tile_live", "gauge", "1 while the tile receives frames.",
         [](const TileHub::Counters& t) {
             // Turns the comparison into 1 or 0; every state but kLive counts as 0.
             return static_cast<uint64_t>(t.state == TileState::kLive);
         }},
    };
    // Families outside, tiles inside: the format wants all samples of a metric together under its
    // heading. With no tiles the headings still appear.
    for (const auto& family : families) {
        Family(&out, family.name, family.type, family.help);
        for (const auto& tile : tiles) {
            Sample(&out, family.name, "tile=\"" + LabelValue(tile.id) + "\"", family.value(tile));
        }
    }
    Family(&out, "gateway_connections", "gauge", "HTTP connections open.");
    Sample(&out, "gateway_connections", "", static_cast<uint64_t>(admission.open));
    Family(&out, "gateway_connections_authenticated", "gauge",
           "HTTP connections open that authenticated.");
    Sample(&out, "gateway_connections_authenticated", "",
           static_cast<uint64_t>(admission.openProven));
    Family(&out, "gateway_connections_accepted_total", "counter", "HTTP connections admitted.");
    Sample(&out, "gateway_connections_accepted_total", "", admission.admitted);
    Family(&out, "gateway_refusals_total", "counter",
           "Connections and requests refused, by reason.");
    // All reasons share one metric and differ in the label, so they can be summed. The labels are
    // literals and need no escaping.
    Sample(&out, "gateway_refusals_total", "reason=\"server_full\"", admission.refusedTotal);
    Sample(&out, "gateway_refusals_total", "reason=\"client_full\"", admission.refusedClient);
    Sample(&out, "gateway_refusals_total", "reason=\"guessing\"", http.guessesRefused);
    Sample(&out, "gateway_refusals_total", "reason=\"host\"", http.hostRefused);
    Sample(&out, "gateway_refusals_total", "reason=\"origin\"", http.originRefused);
    Sample(&out, "gateway_refusals_total", "reason=\"idle_websocket\"", http.idleClosed);
    Family(&out, "gateway_connections_evicted_total", "counter",
           "Connections closed to give their place to another client's.");
    Sample(&out, "gateway_connections_evicted_total", "", admission.evicted);
    Family(&out, "gateway_logins_failed_total", "counter", "Requests with a wrong password.");
    Sample(&out, "gateway_logins_failed_total", "", http.loginsFailed);
    Family(&out, "gateway_requests_total", "counter", "HTTP requests answered.");
    Sample(&out, "gateway_requests_total", "", http.requests);
    Family(&out, "gateway_websockets_total", "counter", "WebSocket streams opened.");
    Sample(&out, "gateway_websockets_total", "", http.webSockets);
    return out;
}
