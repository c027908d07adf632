# Script mode: writes the dashboard as one self-contained page for the engine to serve,
# with the stylesheet and the script put inline and the page marked as opened from the
# engine (the script's table of hosts picks the engine's routes by that mark).
#   cmake -DSOURCE=<folder of index.html, styles.css, app.js> -DOUTPUT=<page.html> -P InlinePage.cmake
file(READ ${SOURCE}/index.html page)
file(READ ${SOURCE}/styles.css styles)
file(READ ${SOURCE}/app.js script)

# Inline text ends its element at the first closing tag, and a comment opener in a script
# changes how the rest is parsed: neither may occur in what is put inline.
string(TOLOWER "${styles}" lower_styles)
string(TOLOWER "${script}" lower_script)
foreach(pair "lower_styles;</style" "lower_script;</script" "lower_script;<script" "lower_script;<!--")
  list(GET pair 0 text)
  list(GET pair 1 needle)
  string(FIND "${${text}}" "${needle}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${needle} in the inlined ${text}: it would end or change the page")
  endif()
endforeach()

function(replace_once from to)
  string(FIND "${page}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE}/index.html has no ${from}")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${page}")
  set(page "${replaced}" PARENT_SCOPE)
endfunction()

replace_once("<html lang=\"en\">" "<html lang=\"en\" data-host=\"engine\">")
replace_once("<link rel=\"stylesheet\" href=\"./styles.css\">" "<style>\n${styles}</style>")
replace_once("<script src=\"./app.js\"></script>" "<script>\n${script}</script>")

# Rewritten only when the text changes; never writable by others, or the engine refuses it.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL page)
  file(WRITE ${OUTPUT} "${page}")
endif()
file(CHMOD ${OUTPUT} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
