# Warnings as an interface target, linked PRIVATE by every library and test.
add_library(routerlab_warnings INTERFACE)
target_compile_options(routerlab_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# GCC 12 reports -Wrestrict inside std::string's inlined copies at -O3 where nothing overlaps
# (GCC bug 105329); the warning stays on for other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(routerlab_warnings INTERFACE -Wno-restrict)
endif()
if(ROUTERLAB_WERROR)
  target_compile_options(routerlab_warnings INTERFACE -Werror)
endif()
