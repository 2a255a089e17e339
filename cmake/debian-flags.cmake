# An initial cache (cmake -C cmake/debian-flags.cmake) that builds with the flags Debian builds
# its own packages with, as debhelper passes them to CMake: dpkg-buildflags' compiler and linker
# flags, its preprocessor flags put before the compiler's, and build type None, so that no
# -O3 -DNDEBUG of a Release build comes after them. The hardening is all of it
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all), which adds -z now (bind now) to the default
# fortify, stack protector, format checks and -z relro; PIE is the compiler's default.
# scripts/package.sh builds the package with it; bench/run.sh --package-flags times such a
# build beside the release build.
find_program(QV_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QV_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for Debian's build flags")
endif()

# -ffile-prefix-map names the directory dpkg-buildflags runs in: the sources', so that the paths
# in the binary are relative to the source tree and do not depend on where it was checked out.
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${QV_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE qv_${kind}
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(CMAKE_BUILD_TYPE None CACHE STRING "Build type" FORCE)
set(CMAKE_C_FLAGS "${qv_CPPFLAGS} ${qv_CFLAGS}" CACHE STRING "dpkg-buildflags" FORCE)
set(CMAKE_CXX_FLAGS "${qv_CPPFLAGS} ${qv_CXXFLAGS}" CACHE STRING "dpkg-buildflags" FORCE)
set(CMAKE_EXE_LINKER_FLAGS "${qv_LDFLAGS}" CACHE STRING "dpkg-buildflags" FORCE)
