# The library alone asks for no test or tool package: configured from a
# fresh tree with GoogleTest, Google Benchmark, pkg-config (libx264, libav),
# Boost and OpenSSL all hidden from find_package, first as the top-level
# project with MS_LIBRARY_ONLY, then inside a host's project. Each configure
# must pass and must not even have looked for them (CMake names the hidden
# packages' switches as unused); the first is built, and must make the
# shared library and nothing else.
#   cmake -DSOURCE=<source tree> -DWORK=<scratch> -DCXX=<C++ compiler> -DCC=<C compiler>
#         -P check_library_only.cmake
set(hidden GTest benchmark PkgConfig Boost OpenSSL)
set(hide)
foreach(package ${hidden})
  list(APPEND hide -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()

function(configure name)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} ${hide} -DCMAKE_CXX_COMPILER=${CXX}
                          -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: the configure failed (${result}):\n${out}")
  endif()
  foreach(package ${hidden})
    if(NOT out MATCHES "CMAKE_DISABLE_FIND_PACKAGE_${package}\n")
      message(FATAL_ERROR "${name}: the configure looked for ${package}:\n${out}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK})
configure("library only" -S ${SOURCE} -B ${WORK}/alone -DMS_LIBRARY_ONLY=ON)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/alone -j 2
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the library-only build failed (${result}):\n${out}")
endif()
file(GLOB_RECURSE made LIST_DIRECTORIES false RELATIVE ${WORK}/alone
  ${WORK}/alone/*.so ${WORK}/alone/*.so.* ${WORK}/alone/*.a)
if(NOT made STREQUAL "libmobilestream.so")
  message(FATAL_ERROR "the library-only build made ${made}, not libmobilestream.so alone")
endif()

configure("inside a host's project" -S ${SOURCE}/tests/library_only -B ${WORK}/inside
  -DMOBILESTREAM_SOURCE=${SOURCE})
message(STATUS "library only: configured without the test and tool packages, built")
