# Helpers shared by every folder's CMakeLists.txt.

# velmora_library(<name> [DEPS <targets...>])
# A static library from every .cpp/.c in the calling folder (not recursing).
# Include paths are rooted at src/ ("base/Json.h").
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Real browser engines (Chromium, WebKitGTK web views, the whole application)
# are heavy to start and share the test run's one display. Tests that run one
# take a slot of a small pool, so that a wide -j cannot start so many at once
# that they starve each other's start-up; a test that looks at the screen,
# moves the pointer or types takes every slot, so that no other engine (and so
# no other window) runs beside it while tests without an engine still do. The
# pool is the build's resource spec (tests/CMakeLists.txt), which ctest reads
# by itself.
set(VELMORA_TEST_ENGINE_SLOTS 3 CACHE STRING "How many tests with a real browser engine run at once")

# velmora_gtest(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#               [ENVIRONMENT <VAR=value...>] [TIMEOUT <seconds>] [ENGINE | SCREEN])
# A GoogleTest executable registered with ctest case by case. ENGINE: its
# cases run a real browser engine and take one engine slot each. SCREEN: its
# cases look at the screen, the pointer or the keyboard focus and take every
# engine slot.
function(velmora_gtest name)
  cmake_parse_arguments(ARG "ENGINE;SCREEN" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_gtest(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS} "
                        "(a test that needs the screen to itself says SCREEN)")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Test files are compiled a few at a time as one unit: most of a test file's
  # compile time goes into headers and templates that its neighbours share.
  # File-local names must therefore differ between the files of one target.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SCREEN)
    list(APPEND props RESOURCE_GROUPS "engines:${VELMORA_TEST_ENGINE_SLOTS}")
  elseif(ARG_ENGINE)
    list(APPEND props RESOURCE_GROUPS "engines:1")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  # Listing the cases runs the executable when ctest starts: on a loaded
  # machine that can take longer than the module's 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
