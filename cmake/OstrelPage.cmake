# The dashboard page as the programs carry it: the modules of frontend/src bundled by
# esbuild (pinned in frontend/package.json, installed by scripts/setup.sh) into one
# classic script, beside copies of index.html and styles.css in <build>/page. The
# script is an IIFE, not a module: it runs the same inline in ostrel-app.html and as
# the desktop window's embedded app.js, whose policy admits scripts of the page's own
# origin only. The desktop program embeds OSTREL_PAGE_FILES; ostrel-app.html is
# written from OSTREL_PAGE_DIR.
#
# OSTREL_PAGE_ROUTE_MAP is the module the page's import "ostrel-route-map" resolves
# to: the route map the build writes from the route table, named by the includer.
set(frontend ${PROJECT_SOURCE_DIR}/frontend)
set(esbuild ${frontend}/node_modules/.bin/esbuild)
if(NOT EXISTS ${esbuild})
  message(FATAL_ERROR "${esbuild} is missing: scripts/setup.sh installs the page's bundler (npm ci in frontend/)")
endif()
if(NOT OSTREL_PAGE_ROUTE_MAP)
  message(FATAL_ERROR "OSTREL_PAGE_ROUTE_MAP must name the page's route map before OstrelPage.cmake is included")
endif()

set(OSTREL_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(OSTREL_PAGE_FILES ${OSTREL_PAGE_DIR}/index.html ${OSTREL_PAGE_DIR}/styles.css ${OSTREL_PAGE_DIR}/app.js)
file(GLOB page_modules CONFIGURE_DEPENDS ${frontend}/src/*.js)

foreach(name IN ITEMS index.html styles.css)
  add_custom_command(OUTPUT ${OSTREL_PAGE_DIR}/${name}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${frontend}/src/${name} ${OSTREL_PAGE_DIR}/${name}
                     DEPENDS ${frontend}/src/${name}
                     VERBATIM)
endforeach()
# The page's modules are strict code; the banner keeps the bundle strict as a classic
# script too.
add_custom_command(
  OUTPUT ${OSTREL_PAGE_DIR}/app.js
  COMMAND ${esbuild} src/main.js --bundle --format=iife "--banner:js=\"use strict\";"
          --alias:ostrel-route-map=${OSTREL_PAGE_ROUTE_MAP} --outfile=${OSTREL_PAGE_DIR}/app.js --log-level=warning
  WORKING_DIRECTORY ${frontend}
  DEPENDS ${page_modules} ${OSTREL_PAGE_ROUTE_MAP} ${frontend}/package-lock.json
  COMMENT "Bundling the dashboard's script"
  VERBATIM)
add_custom_target(ostrel-page-files ALL DEPENDS ${OSTREL_PAGE_FILES})
