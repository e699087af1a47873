# shellcheck shell=bash
# Sourced at the top of the tree by scripts/package.sh and the test command:
# the settings that make a build tree's objects fit for the Debian packages,
# on top of whatever build type the tree has.
#   - Debian's flags with every hardening feature (dpkg-buildflags, read one
#     by one: its --export would leave CFLAGS and the like in the
#     environment, where CMake takes them for every tree configured later);
#     CMake takes no CPPFLAGS. Without -g: the binaries are stripped and no
#     debug symbol package is made. -ffile-prefix-map names the sources
#     from the top of the tree, which is why this is sourced there.
#   - The installation prefix /usr, and no RUNPATH in installed binaries:
#     the library lies where the system's loader looks anyway, and a search
#     path of their own would be searched before it. (The build tree's own
#     programs keep theirs, so the tests of a tree configured so still run.)
package_build_flags_read() {
    local cppflags cflags cxxflags ldflags
    cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
    cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
    cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
    ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
    # shellcheck disable=SC2034  # read by the scripts that source this file
    package_build_flags=(
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_RPATH=ON
        "-DCMAKE_C_FLAGS=${cflags//-g /} $cppflags" "-DCMAKE_CXX_FLAGS=${cxxflags//-g /} $cppflags"
        "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
    )
}
package_build_flags_read

# Dates inside the packages (changelog, manual pages, archive members) are
# those of the last commit, so that a rebuild of the same sources gives the
# same files. Set before a tree is configured: the changelog takes its date
# then.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && git rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi
