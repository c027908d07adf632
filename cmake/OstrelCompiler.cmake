# Warnings, definitions and link options shared by every target of the project.
add_library(ostrel_options INTERFACE)
target_compile_options(ostrel_options INTERFACE -Wall -Wextra)
if(OSTREL_WERROR)
  target_compile_options(ostrel_options INTERFACE -Werror)
endif()
target_include_directories(ostrel_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(WIN32)
  target_compile_definitions(ostrel_options INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
  # Beast and Asio objects exceed the default section count of PE objects.
  target_compile_options(ostrel_options INTERFACE -Wa,-mbig-obj)
  target_link_options(ostrel_options INTERFACE -static)
  target_link_libraries(ostrel_options INTERFACE ws2_32 mswsock iphlpapi advapi32 bcrypt)
  # At -O0 the assembler overflows on the larger translation units.
  string(REPLACE "-O0" "-Og" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  if(NOT CMAKE_CXX_FLAGS_DEBUG MATCHES "-Og")
    set(CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG} -Og")
  endif()
  # The cross compiler must see Boost alone, never the host's whole /usr/include.
  set(OSTREL_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
  file(MAKE_DIRECTORY ${OSTREL_BOOST_INCLUDE})
  if(NOT EXISTS ${OSTREL_BOOST_INCLUDE}/boost)
    file(CREATE_LINK /usr/include/boost ${OSTREL_BOOST_INCLUDE}/boost SYMBOLIC)
  endif()
  target_include_directories(ostrel_options SYSTEM INTERFACE ${OSTREL_BOOST_INCLUDE})
else()
  find_package(Threads REQUIRED)
  target_link_libraries(ostrel_options INTERFACE Threads::Threads)
endif()

# Sanitizer builds (native only): OSTREL_SANITIZE=address,undefined or thread. Applied
# to every target of the build, GoogleTest included, so that no code runs
# uninstrumented; undefined behaviour stops the program instead of going on.
set(OSTREL_SANITIZE "" CACHE STRING "Sanitizers for every target, such as address,undefined or thread")
if(OSTREL_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=${OSTREL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${OSTREL_SANITIZE})
  if(OSTREL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if(OSTREL_SANITIZE MATCHES "address")
    # The library's own bounds checks (operator[], front(), optional's *) find what
    # the shadow memory cannot, such as a read inside a vector's spare capacity.
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
  endif()
  if(OSTREL_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model the fences of libstdc++'s
    # shared_ptr and Asio; the accesses they order are atomics it does see.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# The fuzz build: every target carries libFuzzer's coverage hooks; the fuzz targets
# themselves link its runtime (fuzz/CMakeLists.txt).
if(OSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# Clang before 16 cannot use libstdc++ 12's <expected>; fuzz/compat supplies it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/fuzz/compat)
  # Clang 14 fails to emit coroutines (the HTTP front) that carry the check of
  # indirect calls' function types ("Cannot represent a difference across sections");
  # every other check of the undefined-behaviour sanitizer stays on.
  if(OSTREL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
