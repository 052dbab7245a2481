# The test server under load: bench/http_bench.sh (against nginx and null_server, the ceiling),
# bench/http_soak.sh and bench/http_memory.sh (what hostile clients make it hold).
add_executable(http_serve ${CMAKE_CURRENT_SOURCE_DIR}/http_serve.cpp)
target_link_libraries(http_serve PRIVATE http routerlab_warnings)
add_executable(http_load ${CMAKE_CURRENT_SOURCE_DIR}/http_load.cpp)
target_link_libraries(http_load PRIVATE Threads::Threads routerlab_warnings)
add_executable(null_server ${CMAKE_CURRENT_SOURCE_DIR}/null_server.cpp)
# The io_uring variant of null_server needs liburing (2.3 on).
if(NOT TARGET PkgConfig::LIBURING)
  pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
endif()
target_link_libraries(null_server PRIVATE PkgConfig::LIBURING Threads::Threads routerlab_warnings)
add_executable(http_memory ${CMAKE_CURRENT_SOURCE_DIR}/http_memory.cpp)
target_link_libraries(http_memory PRIVATE Threads::Threads routerlab_warnings)
