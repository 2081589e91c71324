# Configures the project as the README's install recipe does, with GoogleTest
# and Google Benchmark hidden from find_package: the configure must succeed,
# and the build must hold the engine's targets (the libraries, their static
# twins and object parts) and nothing more.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P libraries_only_test.cmake
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=Release -DVELMARA_BUILD_TESTS=OFF -DVELMARA_BUILD_BENCHMARKS=OFF
          -DVELMARA_BUILD_EXAMPLES=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring without the test tools failed (${rc}):\n${out}\n${err}")
endif()
# Every target the project can build has a CMakeFiles/<name>.dir folder; all
# of them must be the engine's (the libraries and their object parts).
file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${WORK_DIR}/*/CMakeFiles/*.dir)
set(targets "")
foreach(dir ${dirs})
  get_filename_component(name ${dir} NAME_WE)
  if(NOT dir MATCHES "^${WORK_DIR}/engine/CMakeFiles/")
    message(FATAL_ERROR "the libraries-only build has a target outside engine/: ${dir}")
  endif()
  list(APPEND targets ${name})
endforeach()
list(SORT targets)
if(NOT "velmara" IN_LIST targets OR NOT "velmara_plain" IN_LIST targets)
  message(FATAL_ERROR "the libraries-only build lacks a library: ${targets}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "libraries only: ${targets}")
