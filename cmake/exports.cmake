# The library's exports with the size of their arguments in bytes (the
# number behind "@" in the decorated Windows names), read from the one list
# of them, src/shared/command_list.h: each of its "X(Name, ..., bytes)" lines,
# the commands and then the other exports. The Linux version script and the
# Windows module definition file are made from this list.
set(ZIDUVE_COMMAND_LIST_FILE ${PROJECT_SOURCE_DIR}/src/shared/command_list.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZIDUVE_COMMAND_LIST_FILE})
file(READ ${ZIDUVE_COMMAND_LIST_FILE} command_list)
# Up to the closing parenthesis only: a trailing backslash would join list items.
string(REGEX MATCHALL "\n +X\\([^\n]*\\)" export_lines "${command_list}")
set(ZIDUVE_EXPORTS "")
foreach(line IN LISTS export_lines)
    if(NOT line MATCHES "^\n +X\\(([A-Za-z0-9_]+),.*[ ,]([0-9]+)\\)$")
        message(FATAL_ERROR "command_list.h: an export line that does not read as X(Name, ..., bytes): ${line}")
    endif()
    list(APPEND ZIDUVE_EXPORTS "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
endforeach()

set(ZIDUVE_EXPORT_NAMES "")
foreach(entry IN LISTS ZIDUVE_EXPORTS)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND ZIDUVE_EXPORT_NAMES "${name}")
endforeach()
list(LENGTH ZIDUVE_EXPORTS ZIDUVE_EXPORT_COUNT)
