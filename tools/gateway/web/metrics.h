// /metrics: the tiles' and the HTTP server's counters in the Prometheus
// text exposition format (version 0.0.4). No state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/guard/admission.h"
#include "gateway/hub/tile_hub.h"

struct HttpCounters {
    uint64_t requests = 0, webSockets = 0, idleClosed = 0, hostRefused = 0, originRefused = 0,
             loginsFailed = 0, guessesRefused = 0;
};

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const std::vector<TileHub::Counters>& tiles,
                        const AdmissionCounts& admission, const HttpCounters& http);
