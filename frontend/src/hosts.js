// What differs between the page's two homes, and nothing else: the routes it asks,
// and whether it can control the engine. The desktop program answers under
// "/service/" and supervises the engine; an engine that serves the page itself (the
// page marked data-host="engine") is asked directly, and cannot start, restart or
// repair itself, nor say which service account it would run as.
// The route maps come from the programs' own route table: the build writes them
// (<build>/generated/route_map.js) and the bundle resolves "ostrel-route-map" to them.
import { routeMap } from "ostrel-route-map";

const HOSTS = {
  desktop: {
    kind: "desktop",
    engineAddress: "127.0.0.1:8877",
    routes: routeMap.desktop,
    stoppedDetail: "The desktop app is open, but the local audit engine is not responding on loopback.",
    desktopOnly: "",
  },
  engine: {
    kind: "browser",
    engineAddress: window.location.host,
    routes: routeMap.engine,
    stoppedDetail: "This page is open, but the local audit engine that served it is not responding on loopback.",
    desktopOnly:
      "Not available here: only the Ostrel desktop program can start, restart or repair the engine and see its service account, because this page is served by the engine itself.",
  },
};

export const HOST = HOSTS[document.documentElement.dataset.host] || HOSTS.desktop;
export const ROUTES = HOST.routes;
