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

install(TARGETS gpusampler EXPORT gpusamplerTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
endif()

install(TARGETS gpusampler-watch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  $<TARGET_FILE:gpusampler_sim_nvml>
  $<TARGET_FILE:gpusampler_sim_cuda>
  DESTINATION ${GPUSAMPLER_SIMULATOR_INSTALL_DIR})
