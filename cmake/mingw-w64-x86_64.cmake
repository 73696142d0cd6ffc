# Cross build of the Windows DLL and its tests with Debian's mingw-w64
# (g++-mingw-w64-x86-64); ctest runs the Windows test programs under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GPUSAMPLER_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: the win32 one has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${GPUSAMPLER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GPUSAMPLER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GPUSAMPLER_MINGW_TRIPLE}-windres)

# Look for libraries, headers and packages only in the mingw-w64 tree, so
# nothing built for the host (its GoogleTest, for one) is picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${GPUSAMPLER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread go inside each binary that uses
# them (the tool, the simulator and the test programs; the library uses
# none but libgcc), so that no libstdc++-6.dll, libgcc_s_seh-1.dll or
# libwinpthread-1.dll has to stand beside it. This is the one place that
# says so, for every binary of the build.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

find_program(GPUSAMPLER_WINE wine)
if(GPUSAMPLER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GPUSAMPLER_WINE})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
