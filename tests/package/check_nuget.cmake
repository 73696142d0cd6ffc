# Packs the GpuSampler NuGet package with this build's native library,
# checks what it holds, then takes it into a console program of its own
# (tests/package/dotnet_consumer) as the README's Install section says, and
# runs that program on the simulated driver with only the simulator on the
# search path: no native file is copied by hand.
#   -DSOURCE_DIR -DWORK_DIR -DDOTNET -DBUILD_FLAGS (space-separated) -DVERSION
#   -DPACKAGES_DIR (NuGet's package folder, kept between runs)
#   -DRID=linux-x64|win-x64 -DLIBRARY (the native file to pack)
#   -DSIMULATOR_DIR -DPUBLISH=build|aot|self-contained [-DWINE -DWINEPREFIX]
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
separate_arguments(BUILD_FLAGS UNIX_COMMAND "${BUILD_FLAGS}")
file(REMOVE_RECURSE ${WORK_DIR})
set(app ${WORK_DIR}/app)
file(MAKE_DIRECTORY ${app})
foreach(file Consumer.csproj Program.cs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/dotnet_consumer/${file} ${app}/${file} COPYONLY)
endforeach()

if(RID STREQUAL "win-x64")
  set(native_property GpuSamplerWindowsLibrary)
  set(native runtimes/win-x64/native/gpusampler.dll)
else()
  set(native_property GpuSamplerLinuxLibrary)
  set(native runtimes/linux-x64/native/libgpusampler.so.1)
endif()
# A stale package of the same version in NuGet's folder would hide this one.
file(REMOVE_RECURSE ${PACKAGES_DIR}/gpusampler)
set(ENV{NUGET_PACKAGES} ${PACKAGES_DIR})
set(ENV{DOTNET_NOLOGO} 1)
run(${DOTNET} pack ${SOURCE_DIR}/bindings/dotnet/GpuSampler.csproj ${BUILD_FLAGS}
  --artifacts-path ${WORK_DIR}/pack -o ${app}/dist -p:${native_property}=${LIBRARY})

# The package: both managed builds with their docs, the README, this
# build's native library, and the symbols beside it.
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
foreach(entry GpuSampler.nuspec README.md lib/net8.0/GpuSampling.dll lib/net8.0/GpuSampling.xml
    lib/netstandard2.0/GpuSampling.dll lib/netstandard2.0/GpuSampling.xml ${native})
  if(NOT held MATCHES "(^|\n)${entry}\n")
    message(FATAL_ERROR "the package lacks ${entry}; it holds:\n${held}")
  endif()
endforeach()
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

# Only the simulator is on the search path; the library comes from the
# package.
set(ENV{LD_LIBRARY_PATH} ${SIMULATOR_DIR})
if(PUBLISH STREQUAL "build")
  run(${DOTNET} build ${app} ${BUILD_FLAGS})
  set(program ${app}/bin/Release/net10.0/consumer)
elseif(PUBLISH STREQUAL "aot")
  run(${DOTNET} publish ${app} ${BUILD_FLAGS} -r ${RID} -p:PublishAot=true -o ${WORK_DIR}/published)
  set(program ${WORK_DIR}/published/consumer)
else()
  run(${DOTNET} publish ${app} ${BUILD_FLAGS} -r ${RID} --self-contained -o ${WORK_DIR}/published)
  set(program ${WINE} ${WORK_DIR}/published/consumer.exe)
  set(ENV{WINEPATH} ${SIMULATOR_DIR})
  set(ENV{WINEPREFIX} ${WINEPREFIX})
  # .NET's runtime needs wine's mscoree, which the test prefix turns off
  # to boot without wine-mono.
  set(ENV{WINEDLLOVERRIDES} "mshtml=")
  if("$ENV{WINEDEBUG}" STREQUAL "")
    set(ENV{WINEDEBUG} -all)
  endif()
endif()
# The program as a user runs it: on the simulator, then without any driver.
function(run_program out_var rc_var)
  execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 60)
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
set(ENV{WINEPATH} "")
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
