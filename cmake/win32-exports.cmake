# Exports of ziduve.dll. Every function is standard-call and leaves the
# module twice: under its decorated name (AtivarSAT@20, the object symbol
# _AtivarSAT@20 without its underscore) and under its plain name as an alias
# of it. The module definition file names all of them and nothing else; it
# is made from ZIDUVE_EXPORTS (cmake/exports.cmake). --kill-at must not be
# used: it would strip the decorated names.

set(def "LIBRARY ziduve.dll\nEXPORTS\n")
foreach(entry IN LISTS ZIDUVE_EXPORTS)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 arg_bytes)
    string(APPEND def "    ${name}@${arg_bytes}\n")
    string(APPEND def "    ${name} = ${name}@${arg_bytes}\n")
endforeach()
set(ziduve_def ${CMAKE_CURRENT_BINARY_DIR}/ziduve.def)
file(CONFIGURE OUTPUT ${ziduve_def} CONTENT "${def}")

# ziduve.dll, not libziduve.dll; the import library for linking against it
# is libziduve.dll.a.
set_target_properties(ziduve PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
target_sources(ziduve PRIVATE ${ziduve_def})
set_property(TARGET ziduve APPEND PROPERTY LINK_DEPENDS ${ziduve_def})
