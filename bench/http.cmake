# The test server under load: bench/http_bench.sh (against nginx) and bench/http_soak.sh.
add_executable(http_serve ${CMAKE_CURRENT_SOURCE_DIR}/http_serve.cpp)
target_link_libraries(http_serve PRIVATE http routerlab_warnings)
add_executable(http_load ${CMAKE_CURRENT_SOURCE_DIR}/http_load.cpp)
target_link_libraries(http_load PRIVATE Threads::Threads routerlab_warnings)
