# Steps shared by the tests that build a host against gpusampler (installed,
# unpacked from the archive, or by hand from the build) and run it on the
# simulated driver.

# Runs a command; fails the test with its output when it fails. Leaves its
# standard output in `run_output`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Configures and builds the project in `source` against the package under
# `prefix`, in `binary`. Extra arguments go to the configure step.
function(build_consumer source prefix binary toolchain)
  set(configure_args -S ${source} -B ${binary} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release ${ARGN})
  if(toolchain)
    # A cross toolchain searches only its own root: name the package's folder.
    list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${toolchain}
      -Dgpusampler_DIR=${prefix}/lib/cmake/gpusampler)
  endif()
  run(${CMAKE_COMMAND} ${configure_args})
  run(${CMAKE_COMMAND} --build ${binary})
endfunction()

# Builds the consumer project (CONSUMER_DIR, with C_COMPILER and, for cross
# builds, TOOLCHAIN_FILE and EMULATOR) against the tree under `prefix`, in
# `binary`, and runs it on that tree's simulated driver.
function(check_consumer prefix binary)
  build_consumer(${CONSUMER_DIR} ${prefix} ${binary} "${TOOLCHAIN_FILE}"
    -DCMAKE_C_COMPILER=${C_COMPILER})
  if(EXISTS ${binary}/consumer.exe)
    run_on_simulator(${binary}/consumer.exe ${prefix} "${EMULATOR}")
  else()
    run_on_simulator(${binary}/consumer ${prefix} "${EMULATOR}")
  endif()
endfunction()

# Runs `program` against the tree's library and, named explicitly, its
# simulated driver: a Windows program under wine (`emulator`) with the
# DLLs copied beside it; a Linux one, under its emulator if any (qemu for
# arm64), with the simulator's folder as the loader's path.
function(run_on_simulator program prefix emulator)
  set(simulator ${prefix}/lib/gpusampler/simulator)
  if(program MATCHES "\\.exe$")
    get_filename_component(program_dir ${program} DIRECTORY)
    file(COPY ${prefix}/bin/gpusampler.dll ${simulator}/nvml.dll
      ${simulator}/nvcuda.dll DESTINATION ${program_dir})
    run(${emulator} ${program})
  else()
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${simulator} ${emulator} ${program})
  endif()
  message(STATUS "${run_output}")
endfunction()

# Each of the files named after `tree` is the project's LICENSE, word for
# word.
function(check_licence tree)
  file(READ ${LICENSE} source_text)
  foreach(copy ${ARGN})
    if(NOT EXISTS ${tree}/${copy})
      message(FATAL_ERROR "no licence at ${copy}")
    endif()
    file(READ ${tree}/${copy} copied_text)
    if(NOT copied_text STREQUAL source_text)
      message(FATAL_ERROR "${copy} is not the project's LICENSE")
    endif()
  endforeach()
endfunction()
