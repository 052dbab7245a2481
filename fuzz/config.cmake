# The configuration reader: bytes in, decoded as a configuration, every leaf key looked up.
add_fuzzer(config_load_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_load_fuzzer.cpp
           LIBS app)
