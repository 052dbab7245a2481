# The configuration reader: bytes in, decoded as a configuration, every leaf key looked up.
add_fuzzer(config_load_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_load_fuzzer.cpp
           LIBS app)
# The tree builder: event sequences made from bytes, no YAML text, the tree's invariants checked.
add_fuzzer(tree_builder_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tree_builder_fuzzer.cpp
           LIBS config)
