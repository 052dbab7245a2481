# The HTTP request path: bytes cut at arbitrary points through parser, router and framing.
#   cmake --preset fuzz && cmake --build build/fuzz --target http_session_fuzzer
#   build/fuzz/bin/http_session_fuzzer -max_total_time=600 fuzz/corpus/http_request
add_fuzzer(http_session_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_session_fuzzer.cpp
           LIBS helper)

# clang 14 cannot emit the function-type check of -fsanitize=undefined for coroutines ("cannot
# represent a difference across sections"); the server's coroutine file goes without it.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/helper/test_server.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/src/helper
  PROPERTIES COMPILE_OPTIONS -fno-sanitize=function)
