# The configuration store against the bare event parse, with the generator of its input.
add_executable(gen_config ${CMAKE_CURRENT_SOURCE_DIR}/config_gen.cpp)
target_link_libraries(gen_config PRIVATE routerlab_warnings)
add_executable(config_bench ${CMAKE_CURRENT_SOURCE_DIR}/config_bench.cpp)
target_include_directories(config_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(config_bench PRIVATE config PkgConfig::LIBFYAML routerlab_warnings)
# BuildRouterTable on deep keys and on the generated 20,000-router file.
add_executable(router_table_bench ${CMAKE_CURRENT_SOURCE_DIR}/router_table_bench.cpp)
target_include_directories(router_table_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(router_table_bench PRIVATE app routerlab_warnings)
