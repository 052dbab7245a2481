# The dump of the 20,000-router table to a file, against loading the same configuration.
add_executable(dump_bench ${CMAKE_CURRENT_SOURCE_DIR}/dump_bench.cpp)
target_include_directories(dump_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(dump_bench PRIVATE app benchmark::benchmark routerlab_warnings)
