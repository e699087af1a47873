# cpp-httplib for the hub, its client in the command-line tool and their
# tests: PkgConfig::HTTPLIB. Debian builds it as a shared library; its
# pkg-config file carries the feature macros the library was built with,
# which the header must see.
#
# The hub drives the library below its public interface: it serves its own
# sockets through httplib::Server::process_request and an httplib::Stream of
# its own (tools/hub/listener.h), whose members change between minor
# versions (0.x). They were written for 0.11 (Debian 12 ships 0.11.4): any
# other series must be checked against them before the range moves.
include_guard(GLOBAL)
set(ZIDUVE_HTTPLIB_MIN 0.11)
set(ZIDUVE_HTTPLIB_BELOW 0.12)

find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
if(HTTPLIB_VERSION VERSION_LESS ZIDUVE_HTTPLIB_MIN OR NOT HTTPLIB_VERSION VERSION_LESS ZIDUVE_HTTPLIB_BELOW)
    message(FATAL_ERROR "cpp-httplib ${HTTPLIB_VERSION} found; the hub needs a version from ${ZIDUVE_HTTPLIB_MIN} "
        "up to, not including, ${ZIDUVE_HTTPLIB_BELOW} (it uses the library's Server::process_request and "
        "Stream, which change between minor versions). Install such a version (Debian 12: libcpp-httplib-dev), "
        "or point PKG_CONFIG_PATH at one.")
endif()
