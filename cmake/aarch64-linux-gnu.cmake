# Cross build of the library, the tools and the tests for Linux on arm64
# with Debian's g++-aarch64-linux-gnu; ctest runs every arm64 program under
# qemu's user-mode emulator (qemu-user), which needs no binfmt setup: -L
# names the folder where qemu finds the arm64 loader and C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(GPUSAMPLER_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${GPUSAMPLER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${GPUSAMPLER_CROSS_TRIPLE}-g++)

# Look for libraries, headers and packages only in the arm64 tree, so that
# nothing built for the build machine (its GoogleTest, for one) is taken.
set(GPUSAMPLER_CROSS_SYSROOT /usr/${GPUSAMPLER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${GPUSAMPLER_CROSS_SYSROOT})
# And the arm64 libraries that the build machine has no package for (zlib,
# the tool's gzip), which scripts/fetch-arm64-libraries.sh unpacks into a
# cache; linked in, so that the tool needs no libz.so.1 of the target's.
execute_process(
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-arm64-libraries.sh --print
  OUTPUT_VARIABLE GPUSAMPLER_ARM64_LIBRARIES OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE not_whole ERROR_VARIABLE why)
if(NOT not_whole EQUAL 0)
  message(FATAL_ERROR "The arm64 build needs zlib for arm64: run "
    "scripts/fetch-arm64-libraries.sh (run-tests.sh and package.sh do).\n${why}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${GPUSAMPLER_ARM64_LIBRARIES})
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(GPUSAMPLER_QEMU qemu-aarch64)
if(NOT GPUSAMPLER_QEMU)
  set(GPUSAMPLER_QEMU qemu-aarch64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${GPUSAMPLER_QEMU} -L ${GPUSAMPLER_CROSS_SYSROOT})
