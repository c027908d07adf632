#pragma once
// The engine's response actions over HTTP: firewall rules for a port, the inventory
// and removal of our own rules, and terminating the process behind an endpoint. Each
// one waits on child processes or a fresh capture, so they all run on a worker.

#include "http/http_types.h"

namespace ostrel::server {

class Server;

void blockPortHandler(Server& s, const http::Request& req, http::Response& resp);
void allowPortHandler(Server& s, const http::Request& req, http::Response& resp);
void removeRuleHandler(Server& s, const http::Request& req, http::Response& resp);
void removeAllRulesHandler(Server& s, const http::Request& req, http::Response& resp);
void rulesHandler(Server& s, const http::Request& req, http::Response& resp);
void killProcessHandler(Server& s, const http::Request& req, http::Response& resp);

}  // namespace ostrel::server
