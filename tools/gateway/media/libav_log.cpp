// libav's lines into the log.
#include "gateway/media/libav_log.h"

#include <cstdarg>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "gateway/log/gateway_log.h"

namespace {

// Hands libav's messages to the gateway's log: RouteLibavLines installs Line as the process-wide
// callback, which formats each one and drops its line ends.
void Line(void* context, int level, const char* format, va_list arguments) {
    // A custom callback gets messages of every level, so it must filter itself; higher numbers are
    // less severe.
    if (level > av_log_get_level()) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof(line), &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) GatewayLog("libav", LogText(text));
}

}  // namespace

void RouteLibavLines() {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&Line);
}
