# Packs the GpuSampler NuGet package with this build's native library,
# checks what it holds, then takes it into a console program of its own
# (tests/package/dotnet_consumer) as the README's Install section says, and
# runs that program on the simulated driver with only the simulator on the
# search path (Linux) or beside the program (Windows): no native file of
# the package is copied by hand. PUBLISH=net48 builds a .NET Framework
# program instead and checks its output folder (nothing runs it: wine has
# no .NET Framework here). PUBLISH=runtimes builds the program for runtimes
# that the package has no native file for, each warned by name, and for
# RID, which is not. RID=linux-arm64 publishes self-contained and runs the
# program under the emulator (qemu).
#   -DSOURCE_DIR -DWORK_DIR -DDOTNET -DBUILD_FLAGS (space-separated) -DVERSION
#   -DPACKAGES_DIR (NuGet's package folder, kept between runs)
#   -DRID=linux-x64|linux-arm64|win-x64 -DLIBRARY (the native file to pack)
#   -DSIMULATOR_DIR -DPUBLISH=build|aot|self-contained|net48|runtimes
#   [-DWINE -DWINEPREFIX] [-DEMULATOR (linux-arm64)]
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
separate_arguments(BUILD_FLAGS UNIX_COMMAND "${BUILD_FLAGS}")
file(REMOVE_RECURSE ${WORK_DIR})
set(app ${WORK_DIR}/app)
file(MAKE_DIRECTORY ${app})
set(consumer dotnet_consumer)
if(PUBLISH STREQUAL "net48")
  set(consumer dotnet_framework_consumer)
endif()
foreach(file Consumer.csproj Program.cs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${consumer}/${file} ${app}/${file} COPYONLY)
endforeach()

if(RID STREQUAL "win-x64")
  set(native_property GpuSamplerWindowsLibrary)
  set(native runtimes/win-x64/native/gpusampler.dll)
elseif(RID STREQUAL "linux-arm64")
  set(native_property GpuSamplerLinuxArm64Library)
  set(native runtimes/linux-arm64/native/libgpusampler.so)
else()
  set(native_property GpuSamplerLinuxLibrary)
  # The name that the runtime probes for "gpusampler".
  set(native runtimes/linux-x64/native/libgpusampler.so)
endif()
# A stale package of the same version in NuGet's folder would hide this one.
file(REMOVE_RECURSE ${PACKAGES_DIR}/gpusampler)
set(ENV{NUGET_PACKAGES} ${PACKAGES_DIR})
set(ENV{DOTNET_NOLOGO} 1)
run(${DOTNET} pack ${SOURCE_DIR}/bindings/dotnet/GpuSampler.csproj ${BUILD_FLAGS}
  --artifacts-path ${WORK_DIR}/pack -o ${app}/dist -p:${native_property}=${LIBRARY})

# The package: both managed builds with their docs, the README and the
# licence, the targets for .NET Framework projects, this build's native
# library, and the symbols beside it.
set(package ${app}/dist/GpuSampler.${VERSION}.nupkg)
set(symbols ${app}/dist/GpuSampler.${VERSION}.snupkg)
foreach(file ${package} ${symbols})
  if(NOT EXISTS ${file})
    file(GLOB made ${app}/dist/*)
    message(FATAL_ERROR "dotnet pack made no ${file}: ${made}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -E tar tf ${package})
set(held "${run_output}")
foreach(entry GpuSampler.nuspec README.md LICENSE lib/net8.0/GpuSampling.dll lib/net8.0/GpuSampling.xml
    lib/netstandard2.0/GpuSampling.dll lib/netstandard2.0/GpuSampling.xml ${native}
    buildTransitive/GpuSampler.targets build/GpuSampler.targets)
  if(NOT held MATCHES "(^|\n)${entry}\n")
    message(FATAL_ERROR "the package lacks ${entry}; it holds:\n${held}")
  endif()
endforeach()
file(ARCHIVE_EXTRACT INPUT ${package} DESTINATION ${WORK_DIR}/unpacked PATTERNS GpuSampler.nuspec)
file(READ ${WORK_DIR}/unpacked/GpuSampler.nuspec nuspec)
if(NOT nuspec MATCHES "<license type=\"expression\">MIT</license>")
  message(FATAL_ERROR "the package declares no MIT licence:\n${nuspec}")
endif()
run(${CMAKE_COMMAND} -E tar tf ${symbols})
if(NOT run_output MATCHES "lib/net8.0/GpuSampling.pdb" OR NOT run_output MATCHES "lib/netstandard2.0/GpuSampling.pdb")
  message(FATAL_ERROR "the symbols package lacks the PDBs; it holds:\n${run_output}")
endif()
file(SIZE ${package} package_size)
message(STATUS "GpuSampler.${VERSION}.nupkg: ${package_size} bytes")

# The README's NuGet lines, as written, in the program's folder.
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCH "<!-- install: nuget -->\n```sh\n([^`]*)```" block "${readme}")
if(block STREQUAL "")
  message(FATAL_ERROR "the README has no NuGet install block (<!-- install: nuget -->)")
endif()
file(WRITE ${WORK_DIR}/install.sh "set -e\n${CMAKE_MATCH_1}")
execute_process(COMMAND sh ${WORK_DIR}/install.sh WORKING_DIRECTORY ${app}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's NuGet lines failed (${rc}):\n${CMAKE_MATCH_1}\n${out}\n${err}")
endif()

if(PUBLISH STREQUAL "net48")
  # AnyCPU (not 32-bit) and x64 get gpusampler.dll beside the program, as
  # the file packed; a 32-bit build stops with the reason.
  foreach(platform AnyCPU x64)
    file(REMOVE_RECURSE ${app}/bin ${app}/obj/Release)
    run(${DOTNET} build ${app} ${BUILD_FLAGS} -p:PlatformTarget=${platform})
    set(copied ${app}/bin/Release/net48/gpusampler.dll)
    if(NOT EXISTS ${copied})
      file(GLOB made ${app}/bin/Release/net48/*)
      message(FATAL_ERROR "the net48 build (${platform}) has no gpusampler.dll: ${made}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${copied} ${LIBRARY} RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "the net48 build's gpusampler.dll is not the file packed")
    endif()
  endforeach()
  foreach(setting -p:PlatformTarget=x86 -p:Prefer32Bit=true)
    execute_process(COMMAND ${DOTNET} build ${app} ${BUILD_FLAGS} ${setting}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT out MATCHES "GpuSampler: gpusampler.dll is a 64-bit DLL, which a 32-bit process cannot load")
      message(FATAL_ERROR "the 32-bit net48 build (${setting}) was not stopped (${rc}):\n${out}\n${err}")
    endif()
  endforeach()
  message(STATUS "net48: gpusampler.dll beside the program; 32-bit builds refused")
  return()
endif()

if(PUBLISH STREQUAL "runtimes")
  # Framework-dependent and without the apphost, so that no runtime pack is
  # needed; the warning is what is asked for, never an error here.
  set(flags ${BUILD_FLAGS})
  list(REMOVE_ITEM flags -warnaserror)
  set(warning "warning GPUSAMPLER001: GpuSampler: the package has no native gpusampler library for the runtime")
  foreach(runtime osx-arm64 osx-x64 win-x86 win-arm64 linux-musl-x64 linux-musl-arm64 ${RID})
    file(REMOVE_RECURSE ${app}/bin ${app}/obj/Release)
    run(${DOTNET} build ${app} ${flags} -r ${runtime} -p:UseAppHost=false)
    if(runtime STREQUAL RID)
      if(run_output MATCHES "GPUSAMPLER001")
        message(FATAL_ERROR "the build for ${RID}, which the package has, was warned:\n${run_output}")
      endif()
    elseif(NOT run_output MATCHES "${warning} ${runtime}:")
      message(FATAL_ERROR "the build for ${runtime} was not warned:\n${run_output}")
    endif()
  endforeach()
  message(STATUS "runtimes without a native file warned by name; ${RID} not")
  return()
endif()

# The library comes from the package, the driver from the simulator: on the
# search path (Linux), or beside the program (Windows, where the binding
# looks for the driver in System32, beside the program and in NVSMI).
set(ENV{LD_LIBRARY_PATH} ${SIMULATOR_DIR})
set(simulator_beside "")
if(PUBLISH STREQUAL "build")
  run(${DOTNET} build ${app} ${BUILD_FLAGS})
  set(program ${app}/bin/Release/net10.0/consumer)
elseif(PUBLISH STREQUAL "aot")
  run(${DOTNET} publish ${app} ${BUILD_FLAGS} -r ${RID} -p:PublishAot=true -o ${WORK_DIR}/published)
  set(program ${WORK_DIR}/published/consumer)
elseif(RID STREQUAL "linux-arm64")
  run(${DOTNET} publish ${app} ${BUILD_FLAGS} -r ${RID} --self-contained -o ${WORK_DIR}/published)
  # The package's arm64 file, taken by the SDK.
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    ${WORK_DIR}/published/libgpusampler.so ${LIBRARY} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    file(GLOB made ${WORK_DIR}/published/*.so)
    message(FATAL_ERROR "the linux-arm64 publish holds no libgpusampler.so that is the file packed: ${made}")
  endif()
  set(program ${EMULATOR} ${WORK_DIR}/published/consumer)
  # qemu's arm64 root has no ICU, which .NET's globalization would load.
  set(ENV{DOTNET_SYSTEM_GLOBALIZATION_INVARIANT} 1)
else()
  run(${DOTNET} publish ${app} ${BUILD_FLAGS} -r ${RID} --self-contained -o ${WORK_DIR}/published)
  set(program ${WINE} ${WORK_DIR}/published/consumer.exe)
  set(simulator_beside ${WORK_DIR}/published/nvml.dll ${WORK_DIR}/published/nvcuda.dll)
  file(COPY ${SIMULATOR_DIR}/nvml.dll ${SIMULATOR_DIR}/nvcuda.dll DESTINATION ${WORK_DIR}/published)
  set(ENV{WINEPREFIX} ${WINEPREFIX})
  # .NET's runtime needs wine's mscoree, which the test prefix turns off
  # to boot without wine-mono.
  set(ENV{WINEDLLOVERRIDES} "mshtml=")
  if("$ENV{WINEDEBUG}" STREQUAL "")
    set(ENV{WINEDEBUG} -all)
  endif()
endif()
# The program as a user runs it: on the simulator, then without any driver
# but with the simulator's modules in the current folder, which is never
# searched for them.
function(run_program out_var rc_var)
  execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    WORKING_DIRECTORY ${SIMULATOR_DIR} TIMEOUT 60)
  string(REPLACE "\r" "" out "${out}")
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(program_err "${err}" PARENT_SCOPE)
endfunction()
run_program(out rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "device 0: [1-9][0-9]* GPU samples[^\n]*\ndevice 1: [^\n]*\nconsumer: ok\n$")
  message(FATAL_ERROR "the consumer (${PUBLISH}) failed (${rc}):\n${out}\n${program_err}")
endif()
message(STATUS "${out}")
set(ENV{LD_LIBRARY_PATH} "")
if(simulator_beside)
  file(REMOVE ${simulator_beside})
endif()
run_program(out rc)
if(RID STREQUAL "win-x64")
  set(driver nvml.dll)
else()
  set(driver libnvidia-ml.so.1)
endif()
if(NOT rc EQUAL 2 OR NOT out MATCHES "^The NVIDIA driver is missing: ${driver} could not be loaded")
  message(FATAL_ERROR "the consumer (${PUBLISH}) without a driver (${rc}):\n${out}\n${program_err}")
endif()
message(STATUS "without a driver: ${out}")
