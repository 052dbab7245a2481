# The dump with arbitrary bytes as keys and values; seed corpus in fuzz/corpus/dump_quote/.
add_fuzzer(dump_quote SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dump_quote.cpp LIBS dump)
