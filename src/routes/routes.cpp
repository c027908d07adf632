/*
 * Looks up a route by exact desktop path, refusing an empty path first, since every engine-only
 * route has an empty desktopPath.
 */
#include "routes/routes.h"

namespace ostrel::routes {

const Route* findDesktopRoute(std::string_view path) {
  if (path.empty()) return nullptr;
  for (const Route& r : kRoutes)
    if (r.desktopPath == path) return &r;
  return nullptr;
}

}  // namespace ostrel::routes
