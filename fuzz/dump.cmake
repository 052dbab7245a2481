# The dump with arbitrary bytes as keys and values; seed corpus in fuzz/corpus/dump_quote/.
# Built from the dump's sources and the helper files they use, so the target does not depend
# on the rest of the helper library building under clang.
add_fuzzer(dump_quote
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dump_quote.cpp
          ${PROJECT_SOURCE_DIR}/src/dump/dump.cpp
          ${PROJECT_SOURCE_DIR}/src/dump/format.cpp
          ${PROJECT_SOURCE_DIR}/src/dump/colour.cpp
          ${PROJECT_SOURCE_DIR}/src/helper/output.cpp
          ${PROJECT_SOURCE_DIR}/src/helper/quote.cpp
  LIBS PkgConfig::UTF8PROC)
