# The application harness shared by the end-to-end tests and the benchmarks.
include_guard(GLOBAL)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

# velmora-echo-shell: a test tool, not part of the product. The
# bare bridge transport without the agent host, answering every call with the
# sender the platform layer reported. It sits in the bundle folder beside
# velmora-desktop because it finds its bundle through the Info.plist next to it.
add_executable(velmora-echo-shell "${CMAKE_SOURCE_DIR}/tests/e2e/EchoShellMain.cpp")
target_link_libraries(velmora-echo-shell PRIVATE velmora_platform_linux velmora_base)
set_target_properties(velmora-echo-shell PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VELMORA_BUNDLE_DIR}")
add_dependencies(velmora-echo-shell velmora_bundle_resources)

add_library(velmora_e2e_harness STATIC "${CMAKE_SOURCE_DIR}/tests/e2e/AppHarness.cpp"
                                        "${CMAKE_SOURCE_DIR}/tests/e2e/SmallDisk.cpp")
# tests/ for the header-only scratch folder of tests/support (TempDir.h).
target_include_directories(velmora_e2e_harness PUBLIC "${CMAKE_SOURCE_DIR}/tests/e2e" "${CMAKE_SOURCE_DIR}/src"
                                                      "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(velmora_e2e_harness PUBLIC velmora_base PkgConfig::HTTPLIB Threads::Threads)
target_compile_definitions(velmora_e2e_harness PRIVATE VELMORA_BUILT_BUNDLE="${VELMORA_BUNDLE_DIR}")
add_dependencies(velmora_e2e_harness velmora-desktop velmora-echo-shell velmora_runtime_node)

# velmora-drag-source: a test tool, not part of the product. A window that
# starts a drag of the files it is given, for the drop tests.
add_executable(velmora-drag-source "${CMAKE_SOURCE_DIR}/tests/e2e/DragSourceMain.cpp")
target_link_libraries(velmora-drag-source PRIVATE PkgConfig::GTK)
