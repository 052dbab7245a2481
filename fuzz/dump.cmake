# The dump with arbitrary bytes as keys and values; seed corpus in fuzz/corpus/dump_quote/.
# utf8proc encodes the \u and \U escapes read back.
add_fuzzer(dump_quote SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dump_quote.cpp
           LIBS dump PkgConfig::UTF8PROC)
