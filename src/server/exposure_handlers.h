#pragma once
// The routes of the exposure assessment: saving the baseline, comparing the present
// with it, and the exposure report. All three read or write the baseline file, so they
// run on a worker, never on an I/O thread.

#include "http/http_types.h"

namespace ostrel::server {

class Server;

// POST /api/baseline (behind the guard): saves the latest snapshot as the baseline.
void baselineHandler(Server& s, const http::Request& req, http::Response& resp);
// /api/compare: the changes since the baseline; 404 while there is no valid baseline.
void compareHandler(Server& s, const http::Request& req, http::Response& resp);
// /api/nai: the exposure report, with drift when a valid baseline exists.
void naiHandler(Server& s, const http::Request& req, http::Response& resp);

}  // namespace ostrel::server
