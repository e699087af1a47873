# /usr/share/doc/<package> of each Debian package: the copyright file, the
# changelog (compressed as Debian wants it: gzip -9n) and, for the runtime
# package, the note on device access. Installed by `cmake --install` like
# everything else, into the component of its package.
# SOURCE_DATE_EPOCH, when set, makes the date that of the sources.
string(TIMESTAMP ZIDUVE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz
    RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the changelog")
endif()

foreach(component IN ITEMS runtime dev tools)
    set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZIDUVE_DEB_${component}})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${doc_dir} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/README.Debian
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZIDUVE_DEB_runtime} COMPONENT runtime)
