// Boost.JSON, header-only: compiled once for every test program that links the support library.
#include <boost/json/src.hpp>
