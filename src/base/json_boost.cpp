// Boost.JSON and Boost.URL are used header-only; their implementations are compiled
// here, once for the whole program. Every other source includes only <boost/json.hpp>
// or <boost/url.hpp>.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
