# What `cmake --install` puts in place: the header, the library with a CMake
# package, the watch tool and, in a private folder, the simulated driver it
# loads for --simulate. Nothing goes where the loader would find it in
# place of the real driver.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(GPUSAMPLER_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gpusampler)
# Link-time stand-ins let a host link on a machine without the driver; the
# package names this folder to the linker only (-rpath-link), never as a
# run-time search path.
set(GPUSAMPLER_LINK_STUB_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/gpusampler/link-stubs)

# Installed binaries are stripped. The library's debug information goes to
# a file of its own beside it (KEEP_DEBUG), which the stripped file names in
# its .gnu_debuglink, so that gdb finds it. Both are made from the built
# file, so installing again gives the same files. MSVC builds install the
# PDB instead.
function(gpusampler_install_stripped target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "KEEP_DEBUG" "" "")
  if(NOT CMAKE_OBJCOPY OR MSVC)
    return()
  endif()
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>")
  set(built "$<TARGET_FILE:${target}>")
  set(code "")
  if(arg_KEEP_DEBUG)
    string(APPEND code "
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug
        \"${built}\" \"${installed}.debug\" COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all
        \"--add-gnu-debuglink=${installed}.debug\"
        \"${built}\" \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)
      message(STATUS \"Debug information: ${installed}.debug\")")
  else()
    string(APPEND code "
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all
        \"${built}\" \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
  install(CODE "${code}")
endfunction()

install(TARGETS gpusampler EXPORT gpusamplerTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  gpusampler_install_stripped(gpusampler ${CMAKE_INSTALL_BINDIR} KEEP_DEBUG)
  get_target_property(msvc_import_lib gpusampler GPUSAMPLER_MSVC_IMPORT_LIB)
  if(msvc_import_lib)
    # For MSVC hosts, beside mingw's libgpusampler.dll.a.
    install(FILES ${msvc_import_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(MSVC)
    install(FILES $<TARGET_PDB_FILE:gpusampler> DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
  endif()
else()
  gpusampler_install_stripped(gpusampler ${CMAKE_INSTALL_LIBDIR} KEEP_DEBUG)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/gpusampler.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT gpusamplerTargets
  NAMESPACE gpusampler::
  DESTINATION ${GPUSAMPLER_CMAKE_INSTALL_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/gpusampler-config.cmake.in
  ${PROJECT_BINARY_DIR}/gpusampler-config.cmake
  INSTALL_DESTINATION ${GPUSAMPLER_CMAKE_INSTALL_DIR}
  PATH_VARS GPUSAMPLER_LINK_STUB_INSTALL_DIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/gpusampler-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/gpusampler-config.cmake
  ${PROJECT_BINARY_DIR}/gpusampler-config-version.cmake
  DESTINATION ${GPUSAMPLER_CMAKE_INSTALL_DIR})

if(NOT WIN32)
  install(FILES
    $<TARGET_FILE:gpusampler_nvml_link_stub>
    $<TARGET_FILE:gpusampler_cuda_link_stub>
    DESTINATION ${GPUSAMPLER_LINK_STUB_INSTALL_DIR})
  foreach(stub gpusampler_nvml_link_stub gpusampler_cuda_link_stub)
    gpusampler_install_stripped(${stub} ${GPUSAMPLER_LINK_STUB_INSTALL_DIR})
  endforeach()
endif()

if(GPUSAMPLER_BUILD_TOOLS)
  install(TARGETS gpusampler-watch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  gpusampler_install_stripped(gpusampler-watch ${CMAKE_INSTALL_BINDIR})
  install(FILES
    $<TARGET_FILE:gpusampler_sim_nvml>
    $<TARGET_FILE:gpusampler_sim_cuda>
    DESTINATION ${GPUSAMPLER_SIMULATOR_INSTALL_DIR})
  foreach(module gpusampler_sim_nvml gpusampler_sim_cuda)
    gpusampler_install_stripped(${module} ${GPUSAMPLER_SIMULATOR_INSTALL_DIR})
  endforeach()
endif()

# The systemd unit names the installed tool, quoted and escaped for
# systemd (a prefix may hold spaces, quotes or %; systemd expands no $ in
# the program's path); the archive's, whose place is the user's, names
# /usr/local/bin.
if(GPUSAMPLER_BUILD_TOOLS AND NOT WIN32)
  install(CODE "
    set(unit_template \"${PROJECT_SOURCE_DIR}/tools/gpusampler-watch/gpusampler-watch.service.in\")
    set(unit_executable \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/gpusampler-watch\")")
  install(CODE [[
    if(CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
      set(unit_executable /usr/local/bin/gpusampler-watch)
    endif()
    string(REPLACE "\\" "\\\\" unit_executable "${unit_executable}")
    string(REPLACE "\"" "\\\"" unit_executable "${unit_executable}")
    string(REPLACE "%" "%%" unit_executable "${unit_executable}")
    set(GPUSAMPLER_WATCH_EXECUTABLE "\"${unit_executable}\"")
    set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/gpusampler-watch.service")
    message(STATUS "Installing: ${unit}")
    configure_file("${unit_template}" "${unit}" @ONLY)]])
endif()

# gpusampler's documents go under its own name: CMAKE_INSTALL_DOCDIR is a
# host's when it took GNUInstallDirs before gpusampler's sources.
set(gpusampler_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/gpusampler)
install(FILES ${PROJECT_SOURCE_DIR}/docs/prometheus-rules.yml
  DESTINATION ${gpusampler_docdir})

# The licence travels with every install tree and archive.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${gpusampler_docdir})

# The bindings are sources that a host adds to its own project.
install(FILES
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSample.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSampler.Drain.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSampler.DriverStatus.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSampler.Metrics.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSampler.Samples.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSampler.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSamplerMeter.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/MemoryBytes.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/MetricCounts.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/SampleCounts.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/SamplerResult.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/GpuSampler.csproj
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/README.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gpusampler/dotnet)
install(FILES
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Diagnostics/GpuSamplerDiagnosticEventArgs.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Diagnostics/GpuSamplingEventSource.cs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gpusampler/dotnet/Diagnostics)
install(FILES
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Driver/Driver.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Driver/Native.RequireDriver.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Driver/WindowsDriver.cs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gpusampler/dotnet/Driver)
install(FILES
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Exceptions/GpuSamplerException.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Exceptions/NvidiaDriverNotFoundException.cs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gpusampler/dotnet/Exceptions)
install(FILES
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Interop/Native.DllImport.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Interop/Native.LibraryImport.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Interop/Native.cs
  ${PROJECT_SOURCE_DIR}/bindings/dotnet/Interop/SamplerHandle.cs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gpusampler/dotnet/Interop)
install(FILES
  ${PROJECT_SOURCE_DIR}/bindings/python/gpusampler/__init__.py
  ${PROJECT_SOURCE_DIR}/bindings/python/gpusampler/_version.py
  ${PROJECT_SOURCE_DIR}/bindings/python/gpusampler/py.typed
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gpusampler/python/gpusampler)
