# Helpers shared by every folder's CMakeLists.txt.

# Most of a unit's compile time goes into the standard library's and the JSON
# library's headers and templates, which the files of one folder share: the
# files of a product library are compiled a few at a time as one unit.
# File-local names (anonymous namespaces, statics, macros) must therefore
# differ between the files of one library; a file that cannot share its unit
# is named in velmora_library's SEPARATE.
set(VELMORA_UNITY_BATCH 8 CACHE STRING "How many source files of a product library make one compile unit (0: one per file)")
function(velmora_unity target)
  if(VELMORA_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH})
  endif()
endfunction()

# velmora_library(<name> [DEPS <targets...>] [SEPARATE <files...>])
# A static library from every .cpp/.c in the calling folder (not recursing).
# Include paths are rooted at src/ ("base/Json.h"). SEPARATE: files whose
# file-local names clash with another file's, compiled as units of their own.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SEPARATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  velmora_unity(${name})
  if(ARG_SEPARATE)
    set_source_files_properties(${ARG_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# Real browser engines (Chromium, WebKitGTK web views, the whole application)
# are heavy to start and share the test run's one display. Tests that run one
# take a slot of a small pool, so that a wide -j cannot start so many at once
# that they starve each other's start-up. A test that looks at the screen,
# moves the pointer or types runs on an X display of its own
# (tests/support/on-own-display), where no other test's window shows or takes
# the focus; it takes one slot too, and the "screen" lock, so that such tests
# still run one at a time. The pool is the build's resource spec
# (tests/CMakeLists.txt), which ctest reads by itself.
set(VELMORA_TEST_ENGINE_SLOTS 3 CACHE STRING "How many tests with a real browser engine run at once")

set(VELMORA_TEST_OPTIMIZATION "-Og" CACHE STRING "Optimisation of the tests' own units (empty: the build type's)")

# velmora_gtest(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#               [ENVIRONMENT <VAR=value...>] [TIMEOUT <seconds>] [ENGINE | SCREEN]
#               [COST <n>])
# A GoogleTest executable registered with ctest case by case. ENGINE: its
# cases run a real browser engine and take one engine slot each. SCREEN: its
# cases look at the screen, the pointer or the keyboard focus: they run on a
# display of their own, one at a time. COST: ctest's starting order before it
# has timings of its own (higher first; engine tests 10, screen tests 20).
function(velmora_gtest name)
  cmake_parse_arguments(ARG "ENGINE;SCREEN" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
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
  # A test's own code is built without most optimisation: code generation is
  # much of its compile time and buys nothing there. The libraries it tests
  # keep the build's flags, so what is tested is what ships.
  target_compile_options(${name} PRIVATE ${VELMORA_TEST_OPTIMIZATION})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The test knows its TIMEOUT, so that its own hang guard can end a hang
  # before ctest kills it and say where it hung (tests/e2e/AppHarness.h).
  # One value, in a property of its own: ENVIRONMENT may hold the target's
  # own variables (set below, after the discovery).
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT_MODIFICATION "VELMORA_TEST_TIMEOUT_SECONDS=set:${ARG_TIMEOUT}")
  # A build without ctest's timings of an earlier run (a fresh clone) starts
  # the engine tests, the long ones, first; the short tests fill the other
  # places around them instead of leaving the engine tests to run one after
  # another at the end. COST puts a target whose cases take longer still
  # before them.
  if(ARG_SCREEN)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/support/on-own-display")
    list(APPEND props RESOURCE_GROUPS "engines:1" RESOURCE_LOCK screen COST 20)
  elseif(ARG_ENGINE)
    list(APPEND props RESOURCE_GROUPS "engines:1" COST 10)
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  # Listing the cases runs the executable when ctest starts: on a loaded
  # machine that can take longer than the module's 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Properties with several values (two labels, two variables) cannot go
  # through gtest_discover_tests, which flattens its PROPERTIES into one
  # list: the second value would be read as the name of a property. They are
  # set on the discovered cases by a file ctest reads after the discovery's.
  set(lists "")
  foreach(property LABELS ENVIRONMENT)
    if(ARG_${property})
      string(APPEND lists " ${property} [==[${ARG_${property}}]==]")
    endif()
  endforeach()
  if(lists)
    set(listed "${CMAKE_CURRENT_BINARY_DIR}/${name}_list_properties.cmake")
    file(WRITE "${listed}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${lists})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${listed}")
  endif()
endfunction()
