# Checks one shared library of the engine: it defines exactly one dynamic
# symbol, run_dynamics (velmara_run for libvelmara_run: -DSYMBOL), a function
# with an unmangled name, and depends on nothing but the C and C++ runtime
# (plus the sanitizer runtimes in a sanitizer build).
#
#   cmake -DLIBRARY=<.so> -DNM=<nm> -DREADELF=<readelf> [-DSANITIZE=ON]
#         [-DSYMBOL=velmara_run] -P check_exports.cmake
foreach(var LIBRARY NM READELF)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports.cmake needs -D${var}=...")
  endif()
endforeach()

if("${SYMBOL}" STREQUAL "")
  set(SYMBOL run_dynamics)
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols_out}")
set(symbols "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    list(APPEND symbols "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  else()
    message(FATAL_ERROR "unexpected nm output line: ${line}")
  endif()
endforeach()
if(NOT symbols STREQUAL "T ${SYMBOL}")
  message(FATAL_ERROR "${LIBRARY} must define exactly one dynamic symbol, the function "
                      "${SYMBOL}; it defines: ${symbols}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY}
                OUTPUT_VARIABLE dynamic_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d failed on ${LIBRARY}")
endif()
set(allowed "libc\\.so\\.6|libm\\.so\\.6|libstdc\\+\\+\\.so\\.6|libgcc_s\\.so\\.1|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+")
if(SANITIZE)
  string(APPEND allowed "|libasan\\.so\\.[0-9]+|libubsan\\.so\\.[0-9]+")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed_lines "${dynamic_out}")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" needed "${line}")
  if(NOT needed MATCHES "^(${allowed})$")
    message(FATAL_ERROR "${LIBRARY} depends on ${needed}, beyond the C and C++ runtime")
  endif()
  message(STATUS "needs ${needed}")
endforeach()
message(STATUS "${LIBRARY}: exports ${SYMBOL} only")
