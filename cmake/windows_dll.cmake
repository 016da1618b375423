# mobilestream.dll: the exports by their plain names through the .def file,
# the shared "MobileDL" section, the C++ runtime linked in, Winsock and the
# registry from the system.
set(MS_DEF_FILE ${PROJECT_SOURCE_DIR}/src/mobilestream.def)
target_sources(mobilestream PRIVATE ${MS_DEF_FILE})
set_target_properties(mobilestream PROPERTIES
  PREFIX "" OUTPUT_NAME mobilestream
  LINK_DEPENDS ${MS_DEF_FILE})
target_link_libraries(mobilestream PRIVATE ws2_32 advapi32)
# The .def names the exports without their @N suffix; --enable-stdcall-fixup
# ties each plain name to its stdcall symbol without a warning.
target_link_options(mobilestream PRIVATE -Wl,--enable-stdcall-fixup -Wl,--no-undefined)

set(MS_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 binutils")
find_program(MS_NM NAMES ${MS_MINGW_PREFIX}-nm REQUIRED)
find_program(MS_DLLTOOL NAMES ${MS_MINGW_PREFIX}-dlltool REQUIRED)
find_program(MS_OBJDUMP NAMES ${MS_MINGW_PREFIX}-objdump REQUIRED)

# The linker's own import library would carry the plain names, which callers
# built with mobilestream.h cannot link to: it is replaced after every link,
# and written once more under the name Visual C++ projects look for.
set(MS_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/mobilestream.lib)
add_custom_command(TARGET mobilestream POST_BUILD
  COMMAND ${CMAKE_COMMAND}
    -DDEF=${MS_DEF_FILE}
    "-DOBJECTS=$<TARGET_OBJECTS:mobilestream_objects>"
    -DNM=${MS_NM} -DDLLTOOL=${MS_DLLTOOL}
    -DDLL_NAME=$<TARGET_FILE_NAME:mobilestream>
    -DOUT_DEF=${PROJECT_BINARY_DIR}/mobilestream.implib.def
    "-DIMPLIBS=$<TARGET_LINKER_FILE:mobilestream>;${MS_MSVC_IMPORT_LIBRARY}"
    -P ${PROJECT_SOURCE_DIR}/cmake/make_import_library.cmake
  BYPRODUCTS ${MS_MSVC_IMPORT_LIBRARY}
  VERBATIM)
# A Visual C++ host links mobilestream.lib; the .def lists the exports by
# the names GetProcAddress takes.
include(GNUInstallDirs)
install(FILES ${MS_MSVC_IMPORT_LIBRARY} ${MS_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
