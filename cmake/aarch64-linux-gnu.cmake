# Cross build for the board (aarch64 Linux) with Debian's cross compiler.
#
# The board's libraries (FFmpeg, libsrt, OpenSSL, Boost, ...) come from Debian's
# arm64 packages unpacked into a directory of their own (scripts/box-build.sh
# makes it), so nothing of the build machine's own packages changes. The C
# library and libstdc++ are the cross compiler's. ENCODERD_ARM64_ROOT names
# that directory; without it, <build dir>/sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The toolchain file is read again for every try-compile project, whose binary
# directory is elsewhere: the first reading passes the root on by environment.
if(NOT ENCODERD_ARM64_ROOT)
  if(DEFINED ENV{ENCODERD_ARM64_ROOT})
    set(ENCODERD_ARM64_ROOT "$ENV{ENCODERD_ARM64_ROOT}")
  else()
    set(ENCODERD_ARM64_ROOT "${CMAKE_BINARY_DIR}/sysroot")
  endif()
endif()
set(ENV{ENCODERD_ARM64_ROOT} "${ENCODERD_ARM64_ROOT}")
set(arm64_lib "${ENCODERD_ARM64_ROOT}/usr/lib/aarch64-linux-gnu")

# Headers of the unpacked packages before the build machine's /usr/include,
# which the cross compiler searches last.
set(arm64_includes "-isystem ${ENCODERD_ARM64_ROOT}/usr/include/aarch64-linux-gnu -isystem ${ENCODERD_ARM64_ROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${arm64_includes}")
set(CMAKE_CXX_FLAGS_INIT "${arm64_includes}")
# The libraries, and the libraries they need in turn.
set(arm64_links "-L${arm64_lib} -Wl,-rpath-link,${arm64_lib} -Wl,-rpath-link,${ENCODERD_ARM64_ROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${arm64_links}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${arm64_links}")

# Packages (Boost's CMake files) and libraries only from the unpacked root;
# programs from the build machine.
set(CMAKE_FIND_ROOT_PATH "${ENCODERD_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the arm64 packages' files and puts the root in front of
# the paths they name.
set(ENV{PKG_CONFIG_LIBDIR} "${arm64_lib}/pkgconfig:${ENCODERD_ARM64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ENCODERD_ARM64_ROOT}")
set(ENV{PKG_CONFIG_PATH} "")
