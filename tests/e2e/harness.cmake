# The application harness shared by the end-to-end tests and the benchmarks.
include_guard(GLOBAL)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(velmora_e2e_harness STATIC "${CMAKE_SOURCE_DIR}/tests/e2e/AppHarness.cpp")
target_include_directories(velmora_e2e_harness PUBLIC "${CMAKE_SOURCE_DIR}/tests/e2e" "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(velmora_e2e_harness PUBLIC velmora_base PkgConfig::HTTPLIB Threads::Threads)
target_compile_definitions(velmora_e2e_harness PUBLIC VELMORA_BUILT_BUNDLE="${VELMORA_BUNDLE_DIR}")
add_dependencies(velmora_e2e_harness velmora-desktop)
