#pragma once
// The engine's routes as the route table lists them, each with its handler: run where
// the table says and behind the guard where it says so, ready to register.

#include <string_view>
#include <vector>

#include "http/http_types.h"

namespace ostrel::server {

class Server;

struct EngineRoute {
  std::string_view path;
  http::Handler handler;
};

std::vector<EngineRoute> engineRoutes(Server& s);

}  // namespace ostrel::server
