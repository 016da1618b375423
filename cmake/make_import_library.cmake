# Writes the DLL's import library from src/mobilestream.def. The .def names
# the exports plainly; callers that use mobilestream.h reference the stdcall
# symbols (_Name@N), so the import library maps each of those to its plain
# export name. The @N of every name is taken from the library's objects.
# Inputs: DEF, OBJECTS, NM, DLLTOOL, DLL_NAME, OUT_DEF, and IMPLIBS, the
# import libraries to write (the same content under each name).
execute_process(COMMAND ${NM} --defined-only ${OBJECTS}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on the library's objects")
endif()
file(STRINGS ${DEF} lines)
set(in_exports FALSE)
set(decorated "LIBRARY ${DLL_NAME}\nEXPORTS\n")
foreach(line ${lines})
  string(REGEX REPLACE ";.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  elseif(line MATCHES "^EXPORTS")
    set(in_exports TRUE)
  elseif(line MATCHES "^(LIBRARY|NAME|SECTIONS|DESCRIPTION|HEAPSIZE|STACKSIZE|VERSION)( |$)")
    set(in_exports FALSE)
  elseif(in_exports)
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" name "${line}")
    if(symbols MATCHES " T _${name}@([0-9]+)\n")
      string(APPEND decorated "    ${name}@${CMAKE_MATCH_1}\n")
    elseif(symbols MATCHES " T _${name}\n")
      string(APPEND decorated "    ${name}\n")
    else()
      message(FATAL_ERROR "${name} is named in ${DEF} but defined nowhere")
    endif()
  endif()
endforeach()
file(WRITE ${OUT_DEF} "${decorated}")
# --kill-at keeps _Name@N and __imp__Name@N as the symbols callers link to
# (MinGW's and Visual C++'s alike, with or without dllimport) and imports
# each by its plain name, the one the DLL exports.
foreach(implib ${IMPLIBS})
  execute_process(COMMAND ${DLLTOOL} --kill-at -d ${OUT_DEF} -D ${DLL_NAME} -l ${implib}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool failed on ${implib}")
  endif()
endforeach()
