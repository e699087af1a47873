# What `cmake --install` puts where, in three components that are also the
# Debian packages (cmake/package.cmake):
#   runtime  the shared library with its SONAME link, the udev rule
#   dev      the headers, the unversioned link or import libraries,
#            ziduve.pc and the CMake package
#   tools    the command-line tool, the emulator, the hub with its systemd
#            unit and example settings (tools/*/CMakeLists.txt), their
#            manual pages (cmake/man-pages.cmake)
include(CMakePackageConfigHelpers)

# The Debian package of each component.
set(ZIDUVE_DEB_runtime libziduve${PROJECT_VERSION_MAJOR})
set(ZIDUVE_DEB_dev libziduve-dev)
set(ZIDUVE_DEB_tools ziduve-tools)
set(ZIDUVE_MAINTAINER "ziduve developers <dev@ziduve.invalid>")

install(TARGETS ziduve EXPORT ziduveTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ziduve.h ${PROJECT_BINARY_DIR}/include/ziduve_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT ziduveTargets NAMESPACE ziduve:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ziduve COMPONENT dev)

set(ZIDUVE_LICENSE Apache-2.0)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ziduveConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ziduveConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ziduve)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ziduveConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ziduveConfig.cmake ${PROJECT_BINARY_DIR}/ziduveConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ziduve COMPONENT dev)

# The pkg-config file: on Linux the installation prefix and plain paths
# under it, as a distribution's (a build tree, a fresh root or a DESTDIR is
# reached with PKG_CONFIG_SYSROOT_DIR); in the Windows zip, which is
# unpacked anywhere, the prefix relative to the file itself.
if(WIN32)
    file(RELATIVE_PATH ZIDUVE_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" ZIDUVE_PC_PREFIX "${ZIDUVE_PC_PREFIX}")
    set(ZIDUVE_PC_PREFIX "\${pcfiledir}/${ZIDUVE_PC_PREFIX}")
else()
    set(ZIDUVE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(ZIDUVE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(ZIDUVE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ziduve.pc.in ${PROJECT_BINARY_DIR}/ziduve.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ziduve.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(WIN32)
    # The import library for MSVC hosts and the module definition file
    # beside the mingw one (cmake/win32-exports.cmake); license and install
    # notes at the top of the tree, which is the Windows zip.
    install(FILES ${ZIDUVE_MSVC_IMPORT_LIBRARY} ${ZIDUVE_MODULE_DEFINITION}
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
    # LEIAME.txt (UTF-8 with its byte-order mark, kept in the source) and
    # the sample vezivevi.ini with Windows line ends, for Notepad. The
    # sample has no mark: iniparser would take it for part of the first
    # line.
    # Where LEIAME.txt sends for an iniparser.dll of the same width.
    math(EXPR ZIDUVE_WINDOWS_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
    if(ZIDUVE_WINDOWS_BITS EQUAL 64)
        set(ZIDUVE_VCPKG_TRIPLET x64-windows)
        set(ZIDUVE_MSYS2_INIPARSER mingw-w64-x86_64-iniparser)
    else()
        set(ZIDUVE_VCPKG_TRIPLET x86-windows)
        set(ZIDUVE_MSYS2_INIPARSER mingw-w64-i686-iniparser)
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/LEIAME.txt ${PROJECT_BINARY_DIR}/LEIAME.txt
        @ONLY NEWLINE_STYLE CRLF)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/vezivevi.ini ${PROJECT_BINARY_DIR}/vezivevi.ini
        @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE ${PROJECT_BINARY_DIR}/LEIAME.txt
        ${PROJECT_BINARY_DIR}/vezivevi.ini DESTINATION . COMPONENT runtime)
else()
    # The device's port for the dialout group, kept from ModemManager, with
    # short links (packaging/udev/60-ziduve.rules). udev reads
    # lib/udev/rules.d under /usr and /usr/local.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-ziduve.rules
        DESTINATION lib/udev/rules.d COMPONENT runtime)
    include(${PROJECT_SOURCE_DIR}/cmake/package-docs.cmake)
    include(${PROJECT_SOURCE_DIR}/cmake/man-pages.cmake)
    include(${PROJECT_SOURCE_DIR}/cmake/presentation-docs.cmake)
endif()
