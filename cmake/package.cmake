# Packages made by CPack from the install rules (cmake/install.cmake):
#   Linux    three Debian packages, one per component: libziduve4 (runtime),
#            libziduve-dev (dev), ziduve-tools (tools)
#   Windows  one zip of the whole install tree, ziduve-<version>-win32.zip
#            or -win64.zip
# scripts/package.sh builds them into out/packages/.
set(CPACK_PACKAGE_NAME ziduve)
set(CPACK_PACKAGE_VENDOR "The ziduve developers")
set(CPACK_PACKAGE_CONTACT "${ZIDUVE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_PACKAGE_FILE_NAME ziduve-${PROJECT_VERSION}-win64)
    else()
        set(CPACK_PACKAGE_FILE_NAME ziduve-${PROJECT_VERSION}-win32)
    endif()
    # The import libraries keep their symbols: hosts link against them.
    set(CPACK_STRIP_FILES bin/ziduve.dll bin/ziduve.exe)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    include(CPack)
    return()
endif()

set(CPACK_GENERATOR DEB)
# Each package's synopsis is the first line of its own description below.
# CPack puts the project's summary in front of those unless the summary is
# CPack's placeholder, which it then leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the library of this build, which dpkg-shlibdeps finds
# here; their dependency on its package comes from the component's.
get_target_property(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ziduve BINARY_DIR)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file for each package with a shared library (the runtime one):
# packages built against it depend on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Directories and files as dpkg expects them, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZIDUVE_DEB_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "SAT-CF-e device communication library
ziduve is the library through which a point-of-sale program talks to its
SAT-CF-e fiscal device over the device's USB serial port: it frames the
sixteen commands of the SAT standard, waits for the framed replies and
returns their texts.

This package holds the shared library and the udev rule that gives the
device's port to the dialout group.")
# udev rereads its rules when the rule comes or goes; ldconfig runs by its
# trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZIDUVE_DEB_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "SAT-CF-e device communication library (development files)
ziduve is the library through which a point-of-sale program talks to its
SAT-CF-e fiscal device.

This package holds the C headers ziduve.h and ziduve_version.h, the
pkg-config file and the CMake package (find_package(ziduve)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZIDUVE_DEB_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "SAT-CF-e device tools: command-line tool, network hub and device emulator
ziduve is the library through which a point-of-sale program talks to its
SAT-CF-e fiscal device.

This package holds the command-line tool ziduve, which runs every command
of the library; ziduve-hub, which shares one device with a shop's
checkouts over the network (HTTPS with a token per checkout), with its
systemd unit; and ziduve-emulator, a SAT device on a pseudo-terminal for
tests and demonstrations.")

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "Shared library")
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS runtime)
cpack_add_component(tools DISPLAY_NAME "Tools" DEPENDS runtime)
