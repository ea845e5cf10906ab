# Installs a build into a scratch prefix and uses it as an outside project would:
#   1. cmake --install BUILD_DIR --prefix WORK/prefix; the public headers are all that is
#      installed under include/, and no installed package file points back into the source or
#      build tree;
#   2. host/ configured with find_package(vok VERSION) against the prefix, built and run on MODEL;
#   3. examples/ configured and built the same way, vok_detect run on SAMPLE from the file and
#      from standard input (the demo model finds its three words either way);
#   4. when PKG_CONFIG is set: the same program compiled with `pkg-config --cflags --libs vok`
#      and run.
# cmake -DBUILD_DIR= -DWORK= -DHOST_SOURCE= -DSOURCE_DIR= -DMODEL= -DVERSION= -DLIBDIR=
#       -DGENERATOR= [-DMAKE_PROGRAM=] -DCC= [-DHOST_FLAGS=] [-DCONFIG=] [-DPKG_CONFIG=]
#       [-DEXAMPLES_SOURCE= -DSAMPLE=] -P package_test.cmake
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  message(STATUS "${what}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# 1. What was installed.
foreach(f ${LIBDIR}/libvok.so ${LIBDIR}/cmake/vok/vokConfig.cmake
          ${LIBDIR}/cmake/vok/vokConfigVersion.cmake ${LIBDIR}/pkgconfig/vok.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
file(GLOB_RECURSE public RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/*.h)
list(SORT installed)
list(SORT public)
if(NOT installed STREQUAL public)
  message(FATAL_ERROR "installed headers [${installed}] are not the public headers [${public}]")
endif()
file(GLOB_RECURSE package_files ${prefix}/${LIBDIR}/cmake/vok/* ${prefix}/${LIBDIR}/pkgconfig/*)
foreach(f ${package_files})
  file(READ ${f} text)
  foreach(tree ${SOURCE_DIR} ${BUILD_DIR})
    string(FIND "${text}" "${tree}" at)
    if(at GREATER_EQUAL 0)
      message(FATAL_ERROR "${f} refers to ${tree}:\n${text}")
    endif()
  endforeach()
endforeach()

# 2. find_package(vok) and vok::vok.
set(make_args "")
if(MAKE_PROGRAM)
  set(make_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run("configure host/ with find_package(vok ${VERSION})"
    ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${WORK}/host -G ${GENERATOR} ${make_args}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DVOK_VERSION=${VERSION}
    "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
run("build host/" ${CMAKE_COMMAND} --build ${WORK}/host)
run("run host/ (CMake package)" ${WORK}/host/vok_host ${MODEL})
string(STRIP "${run_output}" run_output)
message(STATUS "  ${run_output}")

# 3. The examples.
if(EXAMPLES_SOURCE)
  run("configure examples/"
      ${CMAKE_COMMAND} -S ${EXAMPLES_SOURCE} -B ${WORK}/examples -G ${GENERATOR} ${make_args}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
  run("build examples/" ${CMAKE_COMMAND} --build ${WORK}/examples)
  foreach(how file stdin)
    if(how STREQUAL "file")
      execute_process(COMMAND ${WORK}/examples/vok_detect ${MODEL} ${SAMPLE}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    else()
      execute_process(COMMAND ${WORK}/examples/vok_detect ${MODEL} - INPUT_FILE ${SAMPLE}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    endif()
    if(NOT rc EQUAL 0 OR NOT out MATCHES "s of audio, 3 detections")
      message(FATAL_ERROR "vok_detect (${how}) failed (${rc}):\n${out}${err}")
    endif()
    message(STATUS "run examples/vok_detect (${how}): ok")
  endforeach()
endif()

# The installed Python bindings find the installed library by themselves.
find_program(PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(PYTHON3 AND NOT HOST_FLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=VOK_LIB PYTHONPATH=${prefix}/${LIBDIR}/python3/dist-packages
                          VOK_TEST_INSTALLED=1 ${PYTHON3} ${SOURCE_DIR}/tests/python/vok_test.py ${SOURCE_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed Python bindings failed (${rc}):\n${out}${err}")
  endif()
  message(STATUS "installed Python bindings: ok")
endif()

# 4. pkg-config vok.
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found: vok.pc is installed but not tried")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config --modversion vok" ${PKG_CONFIG} --modversion vok)
string(STRIP "${run_output}" version)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${version}, the project is ${VERSION}")
endif()
run("pkg-config --cflags --libs vok" ${PKG_CONFIG} --cflags --libs vok)
string(STRIP "${run_output}" flags)
message(STATUS "  ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
run("pkg-config --variable=libdir vok" ${PKG_CONFIG} --variable=libdir vok)
string(STRIP "${run_output}" libdir)
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
file(MAKE_DIRECTORY ${WORK}/pc)
run("compile host.c with pkg-config's flags"
    ${CC} -std=c11 -O2 ${host_flags} ${HOST_SOURCE}/host.c -o ${WORK}/pc/vok_host ${flags}
    -Wl,-rpath,${libdir})
run("run host.c (pkg-config)" ${WORK}/pc/vok_host ${MODEL})
