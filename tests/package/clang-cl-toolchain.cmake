# MSVC's ABI without MSVC: clang-cl compiles, lld-link links, and with no
# C runtime at hand programs are freestanding, entered at mainCRTStartup,
# with kernel32 from mingw-w64's import library.
#   -DCMAKE_C_COMPILER=<clang-cl> -DCMAKE_LINKER=<lld-link>
#   -DGPUSAMPLER_KERNEL32=<libkernel32.a>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
# Without a C runtime a test program cannot link: compile checks only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "/GS- -Xclang -ffreestanding")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "/nodefaultlib /entry:mainCRTStartup /subsystem:console /manifest:no")
set(CMAKE_C_STANDARD_LIBRARIES "${GPUSAMPLER_KERNEL32}" CACHE STRING "" FORCE)
