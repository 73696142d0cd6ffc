# Builds the host project in subproject/, which adds gpusampler's sources
# with add_subdirectory: it links gpusampler::gpusampler, builds none of
# gpusampler's tests, tools or benchmarks, lists only its own test and
# installs nothing; with GPUSAMPLER_INSTALL=ON, it installs gpusampler's
# files under gpusampler's names. Its program then runs on the simulated
# driver of this build.
#   -DSOURCE_DIR -DWORK_DIR -DHOST_DIR -DSIMULATOR_DIR -DGENERATOR -DLICENSE
#   -DC_COMPILER -DCXX_COMPILER
#   optional: -DTOOLCHAIN_FILE -DEMULATOR (cross builds)
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(binary ${WORK_DIR}/host)

set(compilers "")
if(NOT TOOLCHAIN_FILE)
  set(compilers -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
build_consumer(${HOST_DIR} "" ${binary} "${TOOLCHAIN_FILE}"
  -DGPUSAMPLER_SOURCE_DIR=${SOURCE_DIR} ${compilers})

set(problems "")
foreach(part tests tools bench)
  if(EXISTS ${binary}/gpusampler/${part})
    string(APPEND problems "gpusampler's ${part} were configured in the host's build\n")
  endif()
endforeach()

run(${CMAKE_CTEST_COMMAND} --test-dir ${binary} --show-only=json-v1)
string(JSON count LENGTH "${run_output}" tests)
set(names "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${run_output}" tests ${index} name)
    list(APPEND names "${name}")
  endforeach()
endif()
if(NOT names STREQUAL "host.consumer")
  string(APPEND problems "the host's ctest lists '${names}', not only its own host.consumer\n")
endif()
# The host installs nothing of its own, and gets none of gpusampler's
# install rules unless it asks for them.
run(${CMAKE_COMMAND} --install ${binary} --prefix ${WORK_DIR}/prefix)
file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/prefix ${WORK_DIR}/prefix/*)
if(installed)
  string(APPEND problems "the host's install put gpusampler's files in place: ${installed}\n")
endif()
# Asked for with GPUSAMPLER_INSTALL, gpusampler's install rules put its
# files under its own name, never over the host's own documents.
set(installing ${WORK_DIR}/host-installing)
build_consumer(${HOST_DIR} "" ${installing} "${TOOLCHAIN_FILE}"
  -DGPUSAMPLER_SOURCE_DIR=${SOURCE_DIR} -DGPUSAMPLER_INSTALL=ON ${compilers})
run(${CMAKE_COMMAND} --install ${installing} --prefix ${WORK_DIR}/installed)
check_licence(${WORK_DIR}/installed share/doc/gpusampler/LICENSE)
if(EXISTS ${WORK_DIR}/installed/share/doc/gpusampler_subproject_host)
  string(APPEND problems "gpusampler's install put files in the host's share/doc/gpusampler_subproject_host\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()

# The built library beside the program and the simulated driver: under
# wine as DLLs copied beside it, on Linux by the loader's path (under the
# emulator, if any: qemu for arm64).
if(EXISTS ${binary}/consumer.exe)
  file(COPY ${binary}/gpusampler/src/gpusampler.dll ${SIMULATOR_DIR}/nvml.dll
    ${SIMULATOR_DIR}/nvcuda.dll DESTINATION ${binary})
  run(${EMULATOR} ${binary}/consumer.exe)
else()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${SIMULATOR_DIR} ${EMULATOR} ${binary}/consumer)
endif()
message(STATUS "${run_output}")
