#pragma once
// The engine's route handlers; each answers one request from the server's state.

#include "http/http_types.h"

namespace ostrel::server {

class Server;

void healthHandler(Server& s, const http::Request& req, http::Response& resp);
void metricsHandler(Server& s, const http::Request& req, http::Response& resp);
// The Prometheus text exposition of the engine's state.
void prometheusHandler(Server& s, const http::Request& req, http::Response& resp);
void timelineHandler(Server& s, const http::Request& req, http::Response& resp);
http::EventSubscription eventsHandler(Server& s, const http::Request& req, http::Response& resp);
void rawSnapshotHandler(Server& s, const http::Request& req, http::Response& resp);
void apiSnapshotHandler(Server& s, const http::Request& req, http::Response& resp);
void snapshotSummaryHandler(Server& s, const http::Request& req, http::Response& resp);
void dashboardHandler(Server& s, const http::Request& req, http::Response& resp);
void historyHandler(Server& s, const http::Request& req, http::Response& resp);
void historyEndpointsHandler(Server& s, const http::Request& req, http::Response& resp);
void historyListenersHandler(Server& s, const http::Request& req, http::Response& resp);

// "ostrel_action=<token>; Path=/; HttpOnly; SameSite=Strict", the value cleaned the
// way cookie writers do (bytes a cookie cannot hold dropped, quoted when it has a
// blank or a comma).
std::string actionCookie(const std::string& token);

}  // namespace ostrel::server
