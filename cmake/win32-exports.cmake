# Exports of ziduve.dll, under plain and decorated names (AtivarSAT and
# AtivarSAT@20), both leading to one function. The module definition file
# names all of them and nothing else; it is made from ZIDUVE_EXPORTS
# (cmake/exports.cmake).
#
# 32-bit: every function is standard-call, so the object symbol is the
# decorated one (_AtivarSAT@20, exported without its underscore) and the
# plain name is an alias of it. --kill-at must not be used: it would strip
# the decorated names.
# 64-bit: there is one calling convention and no decoration; the plain name
# is the function, and the decorated names, with the argument sizes of the
# 32-bit build, are aliases for hosts ported from 32-bit code that look them
# up.
set(def "LIBRARY ziduve.dll\nEXPORTS\n")
foreach(entry IN LISTS ZIDUVE_EXPORTS)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 arg_bytes)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        string(APPEND def "    ${name}\n")
        string(APPEND def "    ${name}@${arg_bytes} = ${name}\n")
    else()
        string(APPEND def "    ${name}@${arg_bytes}\n")
        string(APPEND def "    ${name} = ${name}@${arg_bytes}\n")
    endif()
endforeach()
set(ziduve_def ${CMAKE_CURRENT_BINARY_DIR}/ziduve.def)
file(CONFIGURE OUTPUT ${ziduve_def} CONTENT "${def}")

# ziduve.dll, not libziduve.dll; the import library for linking against it
# is libziduve.dll.a.
set_target_properties(ziduve PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
target_sources(ziduve PRIVATE ${ziduve_def})
set_property(TARGET ziduve APPEND PROPERTY LINK_DEPENDS ${ziduve_def})

# The import library for MSVC hosts, ziduve.lib, made from the same module
# definition file. llvm-dlltool writes the short import format that
# Microsoft's linker itself writes; the mingw dlltool's format is the
# fallback.
find_program(ZIDUVE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(ZIDUVE_LLVM_DLLTOOL)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(msvc_implib_command ${ZIDUVE_LLVM_DLLTOOL} -m i386:x86-64)
    else()
        set(msvc_implib_command ${ZIDUVE_LLVM_DLLTOOL} -m i386)
    endif()
else()
    message(STATUS "llvm-dlltool not found: ziduve.lib made by ${CMAKE_DLLTOOL}")
    set(msvc_implib_command ${CMAKE_DLLTOOL})
endif()
set(msvc_implib ${CMAKE_CURRENT_BINARY_DIR}/ziduve.lib)
add_custom_command(OUTPUT ${msvc_implib}
    COMMAND ${msvc_implib_command} -d ${ziduve_def} -D ziduve.dll -l ${msvc_implib}
    DEPENDS ${ziduve_def}
    COMMENT "Import library for MSVC hosts: ziduve.lib")
add_custom_target(ziduve_msvc_import_library ALL DEPENDS ${msvc_implib})

# For the install rules (cmake/install.cmake).
set(ZIDUVE_MODULE_DEFINITION ${ziduve_def} CACHE INTERNAL "")
set(ZIDUVE_MSVC_IMPORT_LIBRARY ${msvc_implib} CACHE INTERNAL "")

# The version resource (packaging/windows/ziduve.rc.in): versions from
# project(), the copyright line and its holder from NOTICE.
enable_language(RC)
file(STRINGS ${PROJECT_SOURCE_DIR}/NOTICE ZIDUVE_COPYRIGHT REGEX "^Copyright [0-9]+ " LIMIT_COUNT 1)
if(NOT ZIDUVE_COPYRIGHT)
    message(FATAL_ERROR "NOTICE has no line \"Copyright <year> <holder>\" for the DLL's version resource")
endif()
string(REGEX REPLACE "^Copyright [0-9]+ " "" ZIDUVE_COPYRIGHT_HOLDER "${ZIDUVE_COPYRIGHT}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/ziduve.rc.in ${CMAKE_CURRENT_BINARY_DIR}/ziduve.rc @ONLY)
target_sources(ziduve PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/ziduve.rc)
