# The .NET binding's xunit tests (dotnet test), included by
# tests/bindings/CMakeLists.txt. They are built once, for the binding's
# net8.0 build and for its netstandard2.0 build, and each trait runs in its
# own process with the search path and settings that it needs.
find_program(GPUSAMPLER_DOTNET dotnet)
if(NOT GPUSAMPLER_DOTNET)
  gpusampler_missing_host_tool(gpusampler_host.dotnet "the .NET SDK (dotnet)")
  return()
endif()

set(dotnet_source ${CMAKE_CURRENT_SOURCE_DIR}/dotnet)
# The test packages' own folder where the machine has one, beside the
# registry that the user's NuGet configuration names.
set(dotnet_restore_sources "")
if(EXISTS /opt/nuget/packages)
  set(dotnet_restore_sources -p:RestoreAdditionalProjectSources=/opt/nuget/packages)
endif()
set(dotnet_warnings "")
if(GPUSAMPLER_WARNINGS_AS_ERRORS)
  set(dotnet_warnings -warnaserror)
endif()
set(dotnet_build_flags -nologo -v:quiet -c Release ${dotnet_restore_sources}
  ${dotnet_warnings})
file(GLOB dotnet_inputs ${source_dir}/bindings/dotnet/*.cs ${source_dir}/bindings/dotnet/*.csproj
  ${dotnet_source}/*.cs ${dotnet_source}/*.csproj)

set(dotnet_targets net8.0 netstandard2.0)
set(dotnet_test_outputs "")
foreach(target ${dotnet_targets})
  set(artifacts ${CMAKE_CURRENT_BINARY_DIR}/dotnet-${target})
  set(assembly ${artifacts}/bin/GpuSampler.Tests/release/GpuSampler.Tests.dll)
  set(dotnet_tests_${target} ${assembly})
  add_custom_command(OUTPUT ${assembly}
    COMMAND ${GPUSAMPLER_DOTNET} build ${dotnet_source}/GpuSampler.Tests.csproj
      ${dotnet_build_flags} --artifacts-path ${artifacts} -p:BindingTarget=${target}
    DEPENDS ${dotnet_inputs}
    COMMENT ".NET binding tests (${target})"
    VERBATIM)
  list(APPEND dotnet_test_outputs ${assembly})
endforeach()
add_custom_target(gpusampler_dotnet_tests ALL DEPENDS ${dotnet_test_outputs})

# The library as the package ships it: libgpusampler.so alone in a folder,
# the name that the runtime probes for "gpusampler".
set(dotnet_library_dir ${CMAKE_CURRENT_BINARY_DIR}/dotnet-runtime)
add_custom_target(gpusampler_dotnet_library ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dotnet_library_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:gpusampler>
    ${dotnet_library_dir}/libgpusampler.so
  DEPENDS gpusampler
  VERBATIM)

# Trait: the search path it runs with, and settings of the simulator.
set(dotnet_trait_Simulator "LD_LIBRARY_PATH=set:${GPUSAMPLER_SIMULATOR_DIR}:${dotnet_library_dir}")
set(dotnet_trait_SimulatorWithoutDecoder "${dotnet_trait_Simulator};GPUSAMPLER_SIM_NO_DECODER=set:0")
# Machines where CUDA finds no device, and why.
set(dotnet_trait_SimulatorNoKernelDriver "${dotnet_trait_Simulator};GPUSAMPLER_SIM_NO_KERNEL_DRIVER=set:1")
set(dotnet_trait_SimulatorNoDevice "${dotnet_trait_Simulator};GPUSAMPLER_SIM_DEVICES=set:0")
set(dotnet_trait_SimulatorAllHidden "${dotnet_trait_Simulator};CUDA_VISIBLE_DEVICES=set:-1")
# CUDA's numbering of three devices, and the bus ids of its ordinals: fastest
# first (the second on the bus, then the third), and two of them listed.
set(dotnet_numbering "${dotnet_trait_Simulator};GPUSAMPLER_SIM_DEVICES=set:3;GPUSAMPLER_SIM_STEP_US=set:100000")
set(dotnet_trait_SimulatorNumbering
  "${dotnet_numbering};GPUSAMPLER_TEST_BUSES=set:0000:11:00.0,0000:12:00.0,0000:10:00.0")
set(dotnet_trait_SimulatorNumberingVisible
  "${dotnet_numbering};CUDA_VISIBLE_DEVICES=set:2,0;GPUSAMPLER_TEST_BUSES=set:0000:10:00.0,0000:11:00.0")
set(dotnet_trait_None "LD_LIBRARY_PATH=set:${dotnet_library_dir}")
set(dotnet_trait_WithoutLibrary "LD_LIBRARY_PATH=set:${GPUSAMPLER_SIMULATOR_DIR}")
set(dotnet_trait_Fakes "LD_LIBRARY_PATH=set:${GPUSAMPLER_FAKES_DIR}:${dotnet_library_dir}")
# The stand-in library with planted faults (tests/fakes), whose folder has
# libgpusampler.so too.
set(dotnet_trait_FaultyLibrary "LD_LIBRARY_PATH=set:${GPUSAMPLER_SIMULATOR_DIR}:$<TARGET_FILE_DIR:faulty_gpusampler>")
foreach(target ${dotnet_targets})
  foreach(trait Simulator SimulatorWithoutDecoder SimulatorNoKernelDriver SimulatorNoDevice
                SimulatorAllHidden SimulatorNumbering SimulatorNumberingVisible None WithoutLibrary
                Fakes FaultyLibrary)
    set(test gpusampler_host.dotnet.${target}.${trait})
    add_test(NAME ${test}
      COMMAND ${GPUSAMPLER_DOTNET} test ${dotnet_tests_${target}} --filter Driver=${trait}
        --logger "console;verbosity=normal")
    set_tests_properties(${test} PROPERTIES
      FAIL_REGULAR_EXPRESSION "No test matches|No test is available"
      ENVIRONMENT_MODIFICATION "${host_environment};DOTNET_NOLOGO=set:1;${dotnet_trait_${trait}}"
      TIMEOUT 120)
    if(trait MATCHES "^SimulatorNumbering")
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "GPUSAMPLER_SIM_RECORD=set:${CMAKE_CURRENT_BINARY_DIR}/dotnet-${target}-${trait}-record.txt")
    endif()
  endforeach()
endforeach()
