# Two ./package.sh runs from copies of the sources in different folders
# must give the same artefacts, byte for byte: the NuGet packages, the
# archives, the wheels and the sdist. Nothing of the folder or of the time
# of the run may reach them. The copies hold no .git, so both take the
# stamp of a build outside git. Each run's Python outputs go through twine.
#   -DSOURCE_DIR -DWORK_DIR -DVERSION -DPYTHON (one with twine)
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
if(NOT PYTHON)
  message(FATAL_ERROR "no python3 with twine, which checks the wheels and the sdist (twine)")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
string(REGEX REPLACE "([][+.*()^$])" "\\\\\\1" source_pattern "${SOURCE_DIR}")
set(copies ${WORK_DIR}/first/gpusampler ${WORK_DIR}/second/elsewhere/gpusampler)
set(stem gpusampler-${VERSION}.dev0)
set(expected
  GpuSampler.${VERSION}-dev.0.nogit.nupkg GpuSampler.${VERSION}-dev.0.nogit.snupkg
  gpusampler-${VERSION}-linux-x86_64.tar.gz gpusampler-${VERSION}-linux-aarch64.tar.gz
  gpusampler-${VERSION}-win64.zip
  python/${stem}-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl
  python/${stem}-py3-none-manylinux_2_17_aarch64.manylinux2014_aarch64.whl
  python/${stem}-py3-none-win_amd64.whl python/${stem}.tar.gz)
foreach(copy ${copies})
  file(MAKE_DIRECTORY ${copy})
  # Nor the .NET builds' bin/ and obj/ that other tests may be writing
  # into the sources meanwhile: their times would move the stamp's.
  file(COPY ${SOURCE_DIR}/ DESTINATION ${copy}
    REGEX "^${source_pattern}/(build[^/]*|dist|out|\\.git|bindings/dotnet/(bin|obj))$" EXCLUDE)
  run(${copy}/package.sh)
  foreach(output ${expected})
    if(NOT EXISTS ${copy}/dist/${output})
      file(GLOB_RECURSE made RELATIVE ${copy}/dist ${copy}/dist/*)
      message(FATAL_ERROR "package.sh in ${copy} made no ${output}: ${made}")
    endif()
  endforeach()
  file(GLOB python_outputs ${copy}/dist/python/*)
  run(${PYTHON} -m twine check --strict ${python_outputs})
endforeach()
list(GET copies 0 first)
list(GET copies 1 second)
file(GLOB_RECURSE made RELATIVE ${first}/dist ${first}/dist/*)
file(GLOB_RECURSE made_there RELATIVE ${second}/dist ${second}/dist/*)
list(SORT made)
list(SORT made_there)
if(NOT made STREQUAL made_there)
  message(FATAL_ERROR "the runs made other files: ${made} and ${made_there}")
endif()
set(differing "")
foreach(output ${made})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    ${first}/dist/${output} ${second}/dist/${output} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    list(APPEND differing ${output})
  else()
    file(SHA256 ${first}/dist/${output} hash)
    message(STATUS "${output}: the same bytes from both folders (sha256 ${hash})")
  endif()
endforeach()
if(differing)
  message(FATAL_ERROR "these differ between the runs in ${first} and ${second}: ${differing}")
endif()
