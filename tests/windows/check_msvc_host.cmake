# Builds msvc_host.c as an MSVC-ABI program, clang-cl and lld-link, against
# gpusampler.lib by hand, then runs it on the simulated driver.
#   -DCLANG_CL -DLLD_LINK -DKERNEL32 (import library of kernel32)
#   -DIMPORT_LIB -DINCLUDE_DIR -DSOURCE -DWORK_DIR -DLAUNCHER
#   -DREQUIRE_TOOLS=ON: a missing tool fails the test instead of skipping it
foreach(tool CLANG_CL LLD_LINK IMPORT_LIB)
  if(NOT ${tool} OR NOT EXISTS "${${tool}}")
    set(why "${tool} not found (${${tool}}): clang-cl comes with the package clang-tools-14, lld-link with lld, gpusampler.lib needs llvm-dlltool from llvm")
    if(REQUIRE_TOOLS)
      message(FATAL_ERROR "${why}")
    endif()
    message("SKIPPED: ${why}")
    return()
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../package/consumer_steps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CLANG_CL} --target=x86_64-pc-windows-msvc /nologo /c /O2 /W4 /WX /GS-
  -Xclang -ffreestanding /I${INCLUDE_DIR} /Fo${WORK_DIR}/msvc_host.obj -- ${SOURCE})
run(${LLD_LINK} /nologo /nodefaultlib /entry:mainCRTStartup /subsystem:console
  /out:${WORK_DIR}/msvc_host.exe ${WORK_DIR}/msvc_host.obj ${IMPORT_LIB} ${KERNEL32})
run(${CMAKE_COMMAND} -E env GPUSAMPLER_SIM_STEP_US=250000
  ${LAUNCHER} ${WORK_DIR}/msvc_host.exe)
message(STATUS "${run_output}")
