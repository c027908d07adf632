#pragma once
// The engine's route handlers; each answers one request from the server's state.

#include "server/http_types.h"

namespace ostrel::server {

class Server;

void healthHandler(Server& s, const Request& req, Response& resp);
void metricsHandler(Server& s, const Request& req, Response& resp);
void timelineHandler(Server& s, const Request& req, Response& resp);
EventSubscription eventsHandler(Server& s, const Request& req, Response& resp);
void rawSnapshotHandler(Server& s, const Request& req, Response& resp);
void apiSnapshotHandler(Server& s, const Request& req, Response& resp);
void dashboardHandler(Server& s, const Request& req, Response& resp);

// "ostrel_action=<token>; Path=/; HttpOnly; SameSite=Strict", the value cleaned the
// way cookie writers do (bytes a cookie cannot hold dropped, quoted when it has a
// blank or a comma).
std::string actionCookie(const std::string& token);

}  // namespace ostrel::server
