# Fails unless the shared object in FILE needs no library but the C library.
# Run as: cmake -DREADELF=<readelf> -DFILE=<holdlatch.node> -P check_needed.cmake
execute_process(COMMAND "${READELF}" -d "${FILE}"
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -d ${FILE} failed (${status})")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${dynamic}")
set(needed "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${line}")
  list(APPEND needed "${library}")
endforeach()
message(STATUS "NEEDED: ${needed}")
if(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "holdlatch.node must need only libc.so.6, needs: ${needed}")
endif()
