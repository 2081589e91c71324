# Installs the build into a fresh prefix, then builds and runs the C host and
# the C++ host (velmara.hpp) in install_consumer/ against it twice: through
# find_package(velmara) for both libraries, and by hand from the pkg-config
# files, as the README shows; then builds the two examples with the README's
# own build lines. The sanitizer build builds the C host alone: what the C++
# host adds is packaging, checked once in the release build.
#
#   cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -DLIBDIR=<lib dir
#         under the prefix> -DVERSION=... -DSOVERSION=... -DC_COMPILER=...
#         -DCXX_COMPILER=... -DGENERATOR=... -DREADELF=... -DPKG_CONFIG=...
#         [-DSANITIZE=ON] -P install_test.cmake
foreach(var BUILD_DIR CONSUMER_DIR WORK_DIR LIBDIR VERSION SOVERSION C_COMPILER CXX_COMPILER
            GENERATOR READELF PKG_CONFIG)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_test.cmake needs -D${var}=...")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  string(STRIP "${out}" out)
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What the install must put in place.
foreach(lib velmara velmara_plain)
  foreach(file ${LIBDIR}/lib${lib}.so.${VERSION} ${LIBDIR}/lib${lib}.so.${SOVERSION}
               ${LIBDIR}/lib${lib}.so ${LIBDIR}/pkgconfig/${lib}.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  run("readelf" ${READELF} -d ${libdir}/lib${lib}.so.${VERSION})
  if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[lib${lib}\\.so\\.${SOVERSION}\\]")
    message(FATAL_ERROR "lib${lib}.so.${VERSION} lacks the SONAME lib${lib}.so.${SOVERSION}")
  endif()
endforeach()
foreach(file include/velmara/velmara.h include/velmara/velmara_version.h
             include/velmara/velmara.hpp include/velmara/cpp/checks.hpp
             include/velmara/cpp/simulate.hpp include/velmara/cpp/builders.hpp
             ${LIBDIR}/cmake/velmara/velmaraConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# In a sanitizer build the installed libraries need the sanitizer runtimes,
# which must come first in the host: build the host with them too.
set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
endif()
string(REPLACE ";" " " sanitize_flag_string "${sanitize_flags}")
if(SANITIZE)
  set(with_cxx OFF)
  set(consumers consumer_velmara consumer_velmara_plain)
else()
  set(with_cxx ON)
  set(consumers consumer_velmara consumer_velmara_plain consumer_cxx20 consumer_cxx17)
endif()

# The CMake package, found from the prefix alone.
set(consumer_build ${WORK_DIR}/consumer)
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build}
    -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DVELMARA_VERSION_WANTED=${VERSION}
    "-DCMAKE_C_FLAGS=${sanitize_flag_string}" -DWITH_CXX=${with_cxx})
file(STRINGS ${consumer_build}/CMakeCache.txt found REGEX "^velmara_DIR:")
if(NOT found MATCHES "=${prefix}/")
  message(FATAL_ERROR "the consumer found another velmara package: ${found}")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build})
foreach(exe ${consumers})
  run("${exe}" ${consumer_build}/${exe})
  message(STATUS "find_package, ${exe}: ${run_output}")
endforeach()

# pkg-config, with the .pc files as installed: they find the prefix from
# their own folder.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
foreach(lib velmara velmara_plain)
  run("pkg-config ${lib}" ${PKG_CONFIG} --cflags --libs ${lib})
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  set(exe ${WORK_DIR}/pkgconfig_consumer_${lib})
  run("compiling against ${lib}.pc" ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror
      ${sanitize_flags} ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${exe})
  run("${exe}" ${exe})
  message(STATUS "pkg-config, ${lib}: ${run_output}")
endforeach()
if(with_cxx)
  run("pkg-config velmara" ${PKG_CONFIG} --cflags --libs velmara)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  set(exe ${WORK_DIR}/pkgconfig_cxx_consumer)
  run("compiling the C++ host against velmara.pc" ${CXX_COMPILER} -std=c++17 -Wall -Wextra
      -Wpedantic -Werror -DEXPECTED_VERSION="${VERSION}" ${CONSUMER_DIR}/consumer.cpp ${flags}
      -Wl,-rpath,${libdir} -o ${exe})
  run("${exe}" ${exe})
  message(STATUS "pkg-config, C++: ${run_output}")
endif()

# The README's build lines for the examples, as a user pastes them (with this
# build's compilers and pkg-config in place of cc, c++ and pkg-config), run
# from a copy of examples/: each example must build, run and print the chain.
if(NOT SANITIZE)
  get_filename_component(source_dir ${CONSUMER_DIR}/../../.. ABSOLUTE)
  file(STRINGS ${source_dir}/README.md readme_lines REGEX "^(cc|c\\+\\+) .*examples/chain\\.c")
  list(LENGTH readme_lines count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "README.md should hold two build lines for examples/chain.c and "
                        "chain.cpp, found ${count}: ${readme_lines}")
  endif()
  set(readme_dir ${WORK_DIR}/readme)
  file(MAKE_DIRECTORY ${readme_dir}/examples)
  file(COPY ${source_dir}/examples/chain.c ${source_dir}/examples/chain.cpp
       DESTINATION ${readme_dir}/examples)
  foreach(line IN LISTS readme_lines)
    string(REGEX REPLACE "^cc " "${C_COMPILER} " command "${line}")
    string(REGEX REPLACE "^c\\+\\+ " "${CXX_COMPILER} " command "${command}")
    string(REPLACE "pkg-config " "${PKG_CONFIG} " command "${command}")
    string(REGEX MATCH "-o ([A-Za-z_]+)$" _ "${line}")
    set(exe ${CMAKE_MATCH_1})
    execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY ${readme_dir}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the README's line `${line}` failed (${rc}):\n${out}\n${err}")
    endif()
    run("${exe} from the README's line" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
        ${readme_dir}/${exe})
    if(NOT run_output MATCHES "^hanging chain: 20 masses, 19 springs")
      message(FATAL_ERROR "${exe} printed:\n${run_output}")
    endif()
    message(STATUS "README line, ${exe}: ok")
  endforeach()
endif()
