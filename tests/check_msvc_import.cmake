# The Windows install as a Visual C++ integrator takes it: installs the build
# tree into WORK/prefix, checks that mobilestream.lib carries, for every
# export of the .def, the stdcall symbol and its __imp__ pointer that a
# caller of mobilestream.h references, then links the small C host against
# that mobilestream.lib alone with the MinGW linker and runs it beside the
# installed DLL (under Wine when cross-built); links the example host the
# same way.
#   cmake -DBUILD=<build tree> -DSOURCE=<consumer sources> -DEXAMPLE=<example host> -DWORK=<scratch>
#         [-DTOOLCHAIN=<the build's toolchain file>]
#         -DCC=<mingw C compiler> -DNM=<mingw nm> [-DEMULATOR=<wine>]
#         -P check_msvc_import.cmake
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
foreach(installed bin/mobilestream.dll lib/mobilestream.lib lib/mobilestream.def
        include/mobilestream.h)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the install has no ${installed}")
  endif()
endforeach()

run(${NM} ${prefix}/lib/mobilestream.lib)
set(symbols "${run_output}")
file(STRINGS ${prefix}/lib/mobilestream.def exports REGEX "^    [A-Za-z_]+$")
list(LENGTH exports count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exports read from the installed .def")
endif()
foreach(name ${exports})
  string(STRIP "${name}" name)
  if(NOT symbols MATCHES " T _${name}@[0-9]+\n" OR NOT symbols MATCHES " I __imp__${name}@[0-9]+\n")
    message(FATAL_ERROR "mobilestream.lib lacks _${name}@N or __imp__${name}@N:\n${symbols}")
  endif()
endforeach()

run(${CC} -std=c11 -Wall -Wextra -Werror -I${prefix}/include ${SOURCE}/consumer.c
    ${prefix}/lib/mobilestream.lib -o ${WORK}/consumer.exe)
file(COPY ${prefix}/bin/mobilestream.dll DESTINATION ${WORK})
run(${EMULATOR} ${WORK}/consumer.exe)
# The example host likewise, left in WORK for the stage's check that it
# serves a phone; and through the installed CMake package, as a MinGW
# host's CMake build finds it (a cross toolchain searches its own root for
# packages, so the package's folder is named).
run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror -I${prefix}/include ${EXAMPLE}/host.c
    ${prefix}/lib/mobilestream.lib -lws2_32 -o ${WORK}/example_host.exe)
if(TOOLCHAIN)
  run(${CMAKE_COMMAND} -S ${EXAMPLE} -B ${WORK}/example_cmake -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
      -Dmobilestream_DIR=${prefix}/lib/cmake/mobilestream -DCMAKE_C_FLAGS=-Werror)
  run(${CMAKE_COMMAND} --build ${WORK}/example_cmake)
endif()
message(STATUS "mobilestream.lib: ${count} exports, a C host linked and ran, the example host linked")
