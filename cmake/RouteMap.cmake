# Script mode: writes the page's route map, an ES module, from the route table, so that
# the paths the page asks are the ones the engine registers and the desktop forwards.
# It reads the table's lines as text: no program of the build has to run, which the
# cross build could not do.
#   cmake -DTABLE=<src/routes/routes.def> -DOUTPUT=<route_map.js> -P RouteMap.cmake
#
# On each host a route the page names has its own path there ("" where that host has no
# such route); a route whose query value the desktop relays is asked on the engine with
# that value empty, as the desktop asks it for a page that gave none. A page prefix
# stands for the routes that name it, which the map does not list one by one.
# Today's rules in script mode: empty list elements count (a route without a desktop
# path still has nine fields), IN_LIST is an operator.
cmake_policy(VERSION 3.25)
file(STRINGS ${TABLE} lines REGEX "^OSTREL_(ROUTE|PAGE_PREFIX)\\(")

# The fields of one table line, quotes removed, in the list named `out`.
function(table_fields line expected out)
  if(NOT line MATCHES "^OSTREL_[A-Z_]+\\(([^()]*)\\)[ ]*$")
    message(FATAL_ERROR "${TABLE}: not one route on one line: ${line}")
  endif()
  string(REPLACE "," ";" raw "${CMAKE_MATCH_1}")
  set(fields)
  foreach(field IN LISTS raw)
    string(STRIP "${field}" field)
    if(field MATCHES "^\"([^\"]*)\"$")
      set(field "${CMAKE_MATCH_1}")
    endif()
    list(APPEND fields "${field}")
  endforeach()
  list(LENGTH raw count)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${TABLE}: ${count} fields where ${expected} belong: ${line}")
  endif()
  set(${out} "${fields}" PARENT_SCOPE)
endfunction()

set(prefixes)
foreach(line IN LISTS lines)
  if(line MATCHES "^OSTREL_PAGE_PREFIX\\(")
    table_fields("${line}" 3 fields)
    list(GET fields 0 key)
    list(APPEND prefixes ${key})
  endif()
endforeach()

set(desktop)
set(engine)
foreach(line IN LISTS lines)
  if(line MATCHES "^OSTREL_PAGE_PREFIX\\(")
    table_fields("${line}" 3 fields)
    list(GET fields 0 key)
    list(GET fields 1 desktop_value)
    list(GET fields 2 engine_value)
  else()
    table_fields("${line}" 9 fields)
    list(GET fields 1 key)
    list(GET fields 5 engine_path)
    list(GET fields 6 desktop_value)
    list(GET fields 7 forward)
    list(GET fields 8 param)
    if(key STREQUAL "" OR key IN_LIST prefixes)
      continue()
    endif()
    set(engine_value "${engine_path}")
    if(forward STREQUAL "param" AND NOT engine_path STREQUAL "")
      set(engine_value "${engine_path}?${param}=")
    endif()
  endif()
  string(APPEND desktop "    ${key}: \"${desktop_value}\",\n")
  string(APPEND engine "    ${key}: \"${engine_value}\",\n")
endforeach()

file(WRITE ${OUTPUT}
     "// Written by the build from src/routes/routes.def; edit that table, not this file.\n"
     "export const routeMap = {\n  desktop: {\n${desktop}  },\n  engine: {\n${engine}  },\n};\n")
