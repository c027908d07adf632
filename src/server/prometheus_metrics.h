#pragma once
// What /metrics and the textfile say: the engine's state in the Prometheus text format.

#include <string>

#include "base/context.h"

namespace ostrel::server {

class Server;

// The families over the latest capture, the saved baseline and the engine's counters.
// With captureWith, a capture is taken under it when there is none yet; without, the
// families of a capture stay empty until the sampler has made one.
std::string prometheusMetrics(Server& s, const base::Context* captureWith);

}  // namespace ostrel::server
