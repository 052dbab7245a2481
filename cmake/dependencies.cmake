find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBFYAML REQUIRED IMPORTED_TARGET libfyaml)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(routerlab_asio INTERFACE)
target_include_directories(routerlab_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(routerlab_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(routerlab_asio INTERFACE Threads::Threads)

if(ROUTERLAB_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
