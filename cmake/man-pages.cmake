# Manual pages of the three programs, made from their own --help by
# help2man when they are built, so that a page never lags its program.
# Installed into share/man/man1 with the tools (ziduve-tools), compressed
# as Debian wants them (gzip -9n). help2man takes the page's date from
# SOURCE_DATE_EPOCH when it is set.
find_program(ZIDUVE_HELP2MAN help2man)
if(NOT ZIDUVE_HELP2MAN)
    message(STATUS "help2man not found: the tools get no manual pages (scripts/install-deps.sh installs it)")
    return()
endif()

# target, program name, one line for the page's NAME section.
set(ZIDUVE_MAN_PAGES
    "ziduve_cli|ziduve|executa os comandos do SAT-CF-e pela biblioteca ziduve"
    "ziduve-emulator|ziduve-emulator|SAT-CF-e device emulator on a pseudo-terminal or a tty"
    "ziduve-hub|ziduve-hub|compartilha um SAT-CF-e entre os caixas da loja pela rede")

set(man_dir ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_dir})
set(man_outputs "")
foreach(entry IN LISTS ZIDUVE_MAN_PAGES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 program)
    list(GET parts 2 summary)
    if(NOT TARGET ${target})
        continue()
    endif()
    set(page ${man_dir}/${program}.1)
    # --version-string: the programs have no --version of their own.
    # --no-discard-stderr: a program that prints its help on standard
    # error still gets its page. A page that help2man cannot make fails the
    # build, rather than shipping an empty one. The programs' Portuguese
    # help needs a UTF-8 locale; C.UTF-8 is always there.
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${ZIDUVE_HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr --section 1
                --name "${summary}" --version-string "${program} ${PROJECT_VERSION}"
                --output ${page} $<TARGET_FILE:${target}>
        COMMAND gzip -9nf ${page}
        DEPENDS ${target}
        COMMENT "Manual page ${program}(1)"
        VERBATIM)
    list(APPEND man_outputs ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
add_custom_target(ziduve_man_pages ALL DEPENDS ${man_outputs})
