# Steps shared by the package tests: build a host project against an
# installed or unpacked gpusampler, and run the host on that tree's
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

# Runs `program` against the tree's library and, named explicitly, its
# simulated driver: under wine (`emulator`) the DLLs are copied beside the
# program; on Linux the simulator's folder is the loader's path.
function(run_on_simulator program prefix emulator)
  set(simulator ${prefix}/lib/gpusampler/simulator)
  if(emulator)
    get_filename_component(program_dir ${program} DIRECTORY)
    file(COPY ${prefix}/bin/gpusampler.dll ${simulator}/nvml.dll
      ${simulator}/nvcuda.dll DESTINATION ${program_dir})
    run(${emulator} ${program})
  else()
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${simulator} ${program})
  endif()
  message(STATUS "${run_output}")
endfunction()
