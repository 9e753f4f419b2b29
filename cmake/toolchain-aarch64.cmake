# Cross build for the board: 64-bit Arm Linux (Debian's aarch64-linux-gnu toolchain
# and the :arm64 multiarch -dev packages). Programs built here run on this machine
# under qemu-user, which ctest uses for the test binaries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch layout: libraries under /usr/lib/aarch64-linux-gnu, headers shared.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Only the target's libraries may be found; programs (pkg-config, python) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs run under qemu-user with the arm64 C library of libc6:arm64 (installed
# with the :arm64 -dev packages). Not "-L /usr/aarch64-linux-gnu": that mixes the
# cross toolchain's loader with the multiarch libc.so.6, and threads then hang.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
