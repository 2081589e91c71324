# Configures the project as the README's install recipe does, with GoogleTest
# and Google Benchmark hidden from find_package: the configure must succeed,
# and the build must hold the libraries (with their static twins) and nothing
# more.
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
# Every executable the project can build has a CMakeFiles/<name>.dir folder.
file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${WORK_DIR}/*/CMakeFiles/*.dir)
set(targets "")
foreach(dir ${dirs})
  get_filename_component(name ${dir} NAME_WE)
  list(APPEND targets ${name})
endforeach()
list(SORT targets)
foreach(name ${targets})
  if(NOT name MATCHES "^velmara(_plain)?(_internal|_storage|_physics|_cpu_features_[01])?$")
    message(FATAL_ERROR "the libraries-only build has a target ${name}: ${targets}")
  endif()
endforeach()
if(NOT "velmara" IN_LIST targets OR NOT "velmara_plain" IN_LIST targets)
  message(FATAL_ERROR "the libraries-only build lacks a library: ${targets}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "libraries only: ${targets}")
