# Two ./package.sh runs from copies of the sources in different folders
# must give the same managed assemblies, byte for byte: the NuGet package
# is a deterministic build whose paths do not depend on where it was made.
# The copies hold no .git, so both take the stamp of a build outside git.
# Each run's Python outputs are there too, and twine takes them.
#   -DSOURCE_DIR -DWORK_DIR -DVERSION -DPYTHON (one with twine)
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
if(NOT PYTHON)
  message(FATAL_ERROR "no python3 with twine, which checks the wheels and the sdist (twine)")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
string(REGEX REPLACE "([][+.*()^$])" "\\\\\\1" source_pattern "${SOURCE_DIR}")
set(copies ${WORK_DIR}/first/gpusampler ${WORK_DIR}/second/elsewhere/gpusampler)
foreach(copy ${copies})
  file(MAKE_DIRECTORY ${copy})
  file(COPY ${SOURCE_DIR}/ DESTINATION ${copy}
    REGEX "^${source_pattern}/(build[^/]*|dist|out|\\.git)$" EXCLUDE)
  run(${copy}/package.sh)
  file(GLOB package ${copy}/dist/GpuSampler.*-dev.0.nogit.nupkg)
  if(NOT package)
    file(GLOB made ${copy}/dist/*)
    message(FATAL_ERROR "package.sh in ${copy} made no GpuSampler package: ${made}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${package} DESTINATION ${copy}-unpacked PATTERNS "lib/*")
  # The Python outputs, with the stamp outside git.
  set(stem ${copy}/dist/gpusampler-${VERSION}.dev0)
  set(python_outputs ${stem}-py3-none-manylinux_2_17_x86_64.whl
    ${stem}-py3-none-manylinux_2_17_aarch64.manylinux2014_aarch64.whl
    ${stem}-py3-none-win_amd64.whl ${stem}.tar.gz)
  foreach(output ${python_outputs})
    if(NOT EXISTS ${output})
      file(GLOB made ${copy}/dist/*)
      message(FATAL_ERROR "package.sh in ${copy} made no ${output}: ${made}")
    endif()
  endforeach()
  run(${PYTHON} -m twine check --strict ${python_outputs})
endforeach()
list(GET copies 0 first)
list(GET copies 1 second)
foreach(target net8.0 netstandard2.0)
  set(assembly lib/${target}/GpuSampling.dll)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    ${first}-unpacked/${assembly} ${second}-unpacked/${assembly} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${assembly} differs between the builds in ${first} and ${second}")
  endif()
  file(SHA256 ${first}-unpacked/${assembly} hash)
  message(STATUS "${assembly}: the same bytes from both folders (sha256 ${hash})")
endforeach()
