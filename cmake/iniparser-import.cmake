# iniparser for the Windows build: the module imports it from iniparser.dll
# at run time. The import library is made here from the functions that the
# library calls (all cdecl), and the declarations come from the iniparser 4
# headers of the build machine. Only their own folder goes on the include
# path: the host's /usr/include must never mix with the mingw headers.

# Only functions look into the dictionary: its layout differs between
# builds of iniparser 4 (the width of its size field, for one).
set(ZIDUVE_INIPARSER_IMPORTS
    iniparser_load
    iniparser_freedict
    iniparser_set_error_callback
    iniparser_getstring
    iniparser_getnsec
    iniparser_getsecname
    iniparser_getsecnkeys
    iniparser_getseckeys
)

set(ZIDUVE_INIPARSER_INCLUDE_DIR /usr/include/iniparser CACHE PATH
    "Folder of iniparser.h (version 4) used to compile the Windows build")
if(NOT EXISTS ${ZIDUVE_INIPARSER_INCLUDE_DIR}/iniparser.h)
    message(FATAL_ERROR "iniparser.h not found in ${ZIDUVE_INIPARSER_INCLUDE_DIR} "
        "(install libiniparser-dev or set ZIDUVE_INIPARSER_INCLUDE_DIR)")
endif()

if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${ZIDUVE_MINGW_PREFIX}-dlltool dlltool REQUIRED)
endif()

set(iniparser_import_dir ${CMAKE_BINARY_DIR}/iniparser-import)
set(iniparser_def ${iniparser_import_dir}/iniparser.def)
set(iniparser_implib ${iniparser_import_dir}/libiniparser.dll.a)

set(def "LIBRARY iniparser.dll\nEXPORTS\n")
foreach(name IN LISTS ZIDUVE_INIPARSER_IMPORTS)
    string(APPEND def "    ${name}\n")
endforeach()
# Rewritten only when the list changes, so that the library is relinked
# only then.
file(MAKE_DIRECTORY ${iniparser_import_dir})
file(CONFIGURE OUTPUT ${iniparser_def} CONTENT "${def}")

# Made at configure time: the list lives in this file, so a change to it
# reconfigures the build anyway, and the link needs no extra target.
if(NOT EXISTS ${iniparser_implib} OR ${iniparser_def} IS_NEWER_THAN ${iniparser_implib})
    execute_process(
        COMMAND ${CMAKE_DLLTOOL} --input-def ${iniparser_def}
                --dllname iniparser.dll --output-lib ${iniparser_implib}
        RESULT_VARIABLE dlltool_result
        ERROR_VARIABLE dlltool_error)
    if(NOT dlltool_result EQUAL 0)
        file(REMOVE ${iniparser_implib})
        message(FATAL_ERROR "dlltool could not make the iniparser import library: ${dlltool_error}")
    endif()
endif()

add_library(iniparser::iniparser UNKNOWN IMPORTED)
set_target_properties(iniparser::iniparser PROPERTIES
    IMPORTED_LOCATION ${iniparser_implib}
    INTERFACE_INCLUDE_DIRECTORIES ${ZIDUVE_INIPARSER_INCLUDE_DIR})
