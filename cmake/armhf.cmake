# Cross build for the device's 32-bit ARM (armhf) with Debian's cross compiler and :armhf libraries;
# tests run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Multiarch: headers and libraries sit in the host's /usr, under the armhf triplet; only
# pkg-config must be told not to read the host's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# ctest and gtest discovery start the test binaries through the emulator, with the :armhf
# multiarch loader and libraries under /. The cross toolchain's own loader in
# /usr/arm-linux-gnueabihf is of another glibc build than the libc6:armhf the :armhf libraries
# need; mixed, the first thread a program starts crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /)
# GCC's note that 7.1 changed how some arguments pass on ARM concerns only code built before it.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
