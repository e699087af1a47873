# Header-only libraries for the Windows cross build, taken from the build
# machine's Debian packages (libcli11-dev, nlohmann-json3-dev), and
# iniparser 4's declarations (libiniparser-dev) as <iniparser/iniparser.h>:
# a folder of links to their own folders goes on the include path, never the
# host's /usr/include, whose C headers must not mix with mingw's.
set(ZIDUVE_HOST_INCLUDE_DIR /usr/include CACHE PATH "Folder that holds CLI/ and nlohmann/ for the Windows build")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(folder IN ITEMS CLI nlohmann)
    if(NOT EXISTS ${ZIDUVE_HOST_INCLUDE_DIR}/${folder})
        message(FATAL_ERROR "${ZIDUVE_HOST_INCLUDE_DIR}/${folder} not found (install libcli11-dev and "
            "nlohmann-json3-dev, or set ZIDUVE_HOST_INCLUDE_DIR)")
    endif()
    if(NOT EXISTS ${host_headers}/${folder})
        file(MAKE_DIRECTORY ${host_headers})
        file(CREATE_LINK ${ZIDUVE_HOST_INCLUDE_DIR}/${folder} ${host_headers}/${folder} SYMBOLIC)
    endif()
endforeach()
if(NOT EXISTS ${host_headers}/iniparser)
    file(CREATE_LINK ${ZIDUVE_INIPARSER_INCLUDE_DIR} ${host_headers}/iniparser SYMBOLIC)
endif()
if(NOT TARGET CLI11::CLI11)
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${host_headers})
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})
    add_library(ziduve_iniparser_headers INTERFACE IMPORTED)
    target_include_directories(ziduve_iniparser_headers SYSTEM INTERFACE ${host_headers})
endif()
