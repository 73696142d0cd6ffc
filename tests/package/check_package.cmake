# Installs the build into a fresh prefix, checks the licence in it, builds
# the consumer project against it and runs it on the installed simulated
# driver.
#   -DBUILD_DIR -DWORK_DIR -DCONSUMER_DIR -DGENERATOR -DC_COMPILER -DLICENSE
#   optional: -DTOOLCHAIN_FILE -DEMULATOR (cross builds) -DCONFIG
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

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

check_licence(${prefix} share/doc/gpusampler/LICENSE)
check_consumer(${prefix} ${WORK_DIR}/consumer)
