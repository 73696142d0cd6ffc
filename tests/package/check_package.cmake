# Installs the build into a fresh prefix, builds the consumer project
# against it and runs it on the installed simulated driver.
#   -DBUILD_DIR -DWORK_DIR -DCONSUMER_DIR -DGENERATOR -DC_COMPILER
#   optional: -DTOOLCHAIN_FILE -DEMULATOR (cross builds) -DCONFIG
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# Nothing that stands in for the driver may lie where the loader looks.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file ${installed})
  if(file MATCHES "(nvidia-ml|libcuda|nvml|nvcuda)[^/]*$"
     AND NOT file MATCHES "/gpusampler/(simulator|link-stubs)/")
    message(FATAL_ERROR "driver stand-in installed on a search path: ${file}")
  endif()
endforeach()

set(configure_args -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN_FILE)
  # A cross toolchain searches only its own root: name the package's folder.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
    -Dgpusampler_DIR=${prefix}/lib/cmake/gpusampler)
endif()
run(${CMAKE_COMMAND} ${configure_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)

# The consumer runs against the simulated driver, named explicitly.
set(simulator ${prefix}/lib/gpusampler/simulator)
if(EMULATOR)
  file(GLOB library ${prefix}/bin/gpusampler.dll)
  file(COPY ${library} ${simulator}/nvml.dll ${simulator}/nvcuda.dll
    DESTINATION ${WORK_DIR}/consumer)
  run(${EMULATOR} ${WORK_DIR}/consumer/consumer.exe)
else()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${simulator}
    ${WORK_DIR}/consumer/consumer)
endif()
message(STATUS "${run_output}")
