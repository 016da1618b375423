# Installs the build tree into WORK/prefix, a prefix outside the system's,
# and builds against it as a host's developer does, with the settings the
# host's guide gives: the small C host (consumer.c) and the example host
# (examples/host) through find_package(mobilestream) with CMAKE_PREFIX_PATH,
# and through pkg-config with PKG_CONFIG_PATH and a run-time path. The small
# host runs both ways; the example host built with CMake is left in
# WORK/example/host for the test that serves a phone from it. With GATEWAY
# on, the installed gateway must run too.
#   cmake -DBUILD=<build tree> -DSOURCE=<project source> -DWORK=<scratch>
#         [-DPKG_CONFIG=<pkg-config>] [-DCC=<C compiler>] [-DGATEWAY=ON]
#         -P check_consumer.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
if(GATEWAY)
  run(${prefix}/bin/gateway --help)
endif()

foreach(program consumer example)
  if(program STREQUAL "consumer")
    set(sources ${SOURCE}/tests/consumer)
  else()
    set(sources ${SOURCE}/examples/host)
  endif()
  run(${CMAKE_COMMAND} -S ${sources} -B ${WORK}/${program} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-Werror)
  run(${CMAKE_COMMAND} --build ${WORK}/${program})
endforeach()
run(${WORK}/consumer/consumer)

if(PKG_CONFIG AND CC)
  file(GLOB_RECURSE pc_file ${prefix}/*/mobilestream.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs mobilestream
    RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config finds no mobilestream in ${pc_dir}")
  endif()
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir mobilestream
    OUTPUT_VARIABLE lib_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CC} -std=c11 -Wall -Wextra -Werror ${SOURCE}/tests/consumer/consumer.c ${flags}
      -Wl,-rpath,${lib_dir} -o ${WORK}/consumer_pc)
  run(${WORK}/consumer_pc)
  run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${SOURCE}/examples/host/host.c ${flags}
      -pthread -Wl,-rpath,${lib_dir} -o ${WORK}/example_pc)
  # It needs a stream to start: without one it says how it is used.
  execute_process(COMMAND ${WORK}/example_pc RESULT_VARIABLE result ERROR_VARIABLE out)
  if(NOT result EQUAL 2 OR NOT out MATCHES "^usage: host FILE.h264")
    message(FATAL_ERROR "the example host built with pkg-config: ${result} ${out}")
  endif()
endif()
