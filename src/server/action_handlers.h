#pragma once
// The engine's response actions over HTTP: firewall rules for a port, the inventory
// and removal of our own rules, and terminating the process behind an endpoint. Each
// one waits on child processes or a fresh capture, so they all run on a worker.

#include "actions/firewall.h"
#include "http/http_types.h"

namespace ostrel::server {

class Server;

// One handler per port action (block, allow, remove), identical but for the action.
http::Handler firewallHandler(Server& s, actions::FirewallAction action);
void removeAllRulesHandler(Server& s, const http::Request& req, http::Response& resp);
void rulesHandler(Server& s, const http::Request& req, http::Response& resp);
void killProcessHandler(Server& s, const http::Request& req, http::Response& resp);

}  // namespace ostrel::server
