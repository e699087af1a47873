# What a Debian user finds beside the programs: the manual pages of the
# settings files (vezivevi.ini(5), ziduve-hub.json(5)) and of the C
# interface (ziduve(3)), compressed as Debian wants them (gzip -9n); the
# sample vezivevi.ini, the README with its pages, the example host and the
# hub's emulator-rehearsal drop-in under /usr/share/doc.
set(presentation_dir ${PROJECT_BINARY_DIR}/presentation)
file(MAKE_DIRECTORY ${presentation_dir})
# page|section|component
set(ZIDUVE_SECTION_PAGES "vezivevi.ini|5|tools" "ziduve-hub.json|5|tools" "ziduve|3|dev")
set(presentation_outputs "")
foreach(entry IN LISTS ZIDUVE_SECTION_PAGES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 page)
    list(GET parts 1 section)
    list(GET parts 2 component)
    set(source ${PROJECT_SOURCE_DIR}/packaging/man/${page}.${section})
    set(compressed ${presentation_dir}/${page}.${section}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND gzip -9nc ${source} > ${compressed}
        DEPENDS ${source}
        COMMENT "Manual page ${page}(${section})"
        VERBATIM)
    list(APPEND presentation_outputs ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
# The README and the pages it links to, in the tree's own folders, so that
# its relative links still name them (with .gz behind).
set(tools_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZIDUVE_DEB_tools})
file(GLOB doc_pages RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(page IN LISTS doc_pages ITEMS README.md tools/hub/README.md)
    get_filename_component(folder ${page} DIRECTORY)
    set(compressed ${presentation_dir}/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${presentation_dir}/${folder}
        COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${page} > ${compressed}
        DEPENDS ${PROJECT_SOURCE_DIR}/${page}
        VERBATIM)
    list(APPEND presentation_outputs ${compressed})
    install(FILES ${compressed} DESTINATION ${tools_doc}/${folder} COMPONENT tools)
endforeach()
add_custom_target(ziduve_presentation_docs ALL DEPENDS ${presentation_outputs})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/vezivevi.ini
    ${PROJECT_SOURCE_DIR}/packaging/systemd/ziduve-hub-emulador.conf
    DESTINATION ${tools_doc}/examples COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/examples/host/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/host/Makefile
    ${PROJECT_SOURCE_DIR}/examples/host/sat_host.c ${PROJECT_SOURCE_DIR}/examples/host/sat_reply.h
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZIDUVE_DEB_dev}/examples/host COMPONENT dev)
