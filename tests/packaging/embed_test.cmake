# Configures embed_consumer/, a project that add_subdirectory()s this tree,
# with GoogleTest and Google Benchmark hidden from find_package and none of
# velmara's options given: the configure must succeed with only the engine's
# targets besides the host's own, and the host must build and run against
# the library. The sanitizer build configures only: what it would add is the
# same engine built again.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=...
#         -DCXX_COMPILER=... [-DBUILD=ON] -P embed_test.cmake
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/packaging/embed_consumer -B ${WORK_DIR} -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${C_COMPILER}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DVELMARA_SOURCE_DIR=${SOURCE_DIR}
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring a project that embeds velmara failed (${rc}):\n${out}\n${err}")
endif()
# Every target has a CMakeFiles/<name>.dir folder: the host's own, and in
# velmara's tree only the engine's.
file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${WORK_DIR}/*.dir)
set(targets "")
foreach(dir ${dirs})
  get_filename_component(parent ${dir} DIRECTORY)
  get_filename_component(parent ${parent} NAME)
  if(NOT parent STREQUAL "CMakeFiles" OR NOT dir MATCHES "\\.dir$")
    continue()
  endif()
  get_filename_component(name ${dir} NAME_WE)
  if(NOT dir MATCHES "^${WORK_DIR}/(velmara/engine/)?CMakeFiles/")
    message(FATAL_ERROR "embedded, velmara builds a target outside engine/: ${dir}")
  endif()
  list(APPEND targets ${name})
endforeach()
if(NOT "embedder" IN_LIST targets OR NOT "velmara" IN_LIST targets)
  message(FATAL_ERROR "the embedding build lacks the host or the library: ${targets}")
endif()
if(BUILD)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target embedder -j 2
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the embedding host failed (${rc}):\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${WORK_DIR}/embedder RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the embedding host failed (${rc}):\n${out}\n${err}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "embedded: ${targets}")
