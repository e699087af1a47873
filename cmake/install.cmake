include(CMakePackageConfigHelpers)

install(TARGETS ziduve EXPORT ziduveTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ziduve.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ziduveTargets NAMESPACE ziduve:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ziduve)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ziduveConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ziduveConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ziduve)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ziduveConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ziduveConfig.cmake ${PROJECT_BINARY_DIR}/ziduveConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ziduve)

# The pkg-config file names the prefix relative to itself, so that an
# install under any --prefix (or DESTDIR) stays usable.
file(RELATIVE_PATH ZIDUVE_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ZIDUVE_PC_TO_PREFIX "${ZIDUVE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ziduve.pc.in ${PROJECT_BINARY_DIR}/ziduve.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ziduve.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
