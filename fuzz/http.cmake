# The HTTP request path: bytes cut at arbitrary points through parser, router and framing.
#   cmake --preset fuzz && cmake --build build/fuzz --target http_session_fuzzer
#   build/fuzz/bin/http_session_fuzzer -max_total_time=600 fuzz/corpus/http_request
add_fuzzer(http_session_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_session_fuzzer.cpp
           LIBS http)
