# Installs the build tree into WORK/prefix, then builds and runs a small C
# host program against it twice: through find_package(mobilestream) and
# through pkg-config; with GATEWAY on, the installed gateway must run too.
#   cmake -DBUILD=<build tree> -DSOURCE=<consumer sources> -DWORK=<scratch>
#         [-DPKG_CONFIG=<pkg-config>] [-DCC=<C compiler>] [-DGATEWAY=ON]
#         -P check_consumer.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
if(GATEWAY)
  run(${prefix}/bin/gateway --help)
endif()

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${WORK}/cmake/consumer)

if(PKG_CONFIG AND CC)
  file(GLOB_RECURSE pc_file ${prefix}/*/mobilestream.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs mobilestream
    RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config finds no mobilestream in ${pc_dir}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CC} -std=c11 -Wall -Wextra -Werror ${SOURCE}/consumer.c ${flags}
      -o ${WORK}/consumer_pc)
  get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
  set(ENV{LD_LIBRARY_PATH} ${lib_dir})
  run(${WORK}/consumer_pc)
endif()
