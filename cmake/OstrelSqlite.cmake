# SQLite, compiled into the programs from the amalgamation that scripts/fetch-sqlite.sh
# puts into third_party/sqlite (the same source for the native and the Windows build).
set(OSTREL_SQLITE_DIR ${PROJECT_SOURCE_DIR}/third_party/sqlite)
if(NOT EXISTS ${OSTREL_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite's source is missing from ${OSTREL_SQLITE_DIR}: run scripts/setup.sh")
endif()
add_library(ostrel_sqlite STATIC ${OSTREL_SQLITE_DIR}/sqlite3.c)
target_include_directories(ostrel_sqlite SYSTEM PUBLIC ${OSTREL_SQLITE_DIR})
target_compile_definitions(ostrel_sqlite PRIVATE
  # Files it makes (the journal's among them) start private; the store sets them too.
  SQLITE_DEFAULT_FILE_PERMISSIONS=0600
  # No code is ever loaded into the engine from a file.
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DQS=0
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_THREADSAFE=1)
# Third-party code: its warnings are not ours to fix, and -Werror must not see them.
target_compile_options(ostrel_sqlite PRIVATE -w)
if(NOT WIN32)
  target_link_libraries(ostrel_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endif()
