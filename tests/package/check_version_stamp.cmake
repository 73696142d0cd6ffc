# package.sh's stamp tells every state of a tree apart: a clone of the
# commit, the same with a tracked file changed, with an untracked file
# beside it, and with both undone (the clean stamp again). A tree with
# changes says so (.dirty.<digest>, +dirty.<digest>).
#   -DSOURCE_DIR (a git clone) -DWORK_DIR -DGIT
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(clone ${WORK_DIR}/clone)
run(${GIT} clone -q --shared ${SOURCE_DIR} ${clone})
# The working tree's package.sh, whatever the commit holds.
file(COPY ${SOURCE_DIR}/package.sh DESTINATION ${clone})
run(${GIT} -C ${clone} -c user.name=test -c user.email=test@localhost
  commit -q --allow-empty -am "the package.sh under test")

function(stamp state)
  run(${clone}/package.sh --print-version)
  string(STRIP "${run_output}" stamps)
  string(REPLACE "\n" ";" stamps "${stamps}")
  list(LENGTH stamps count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "package.sh --print-version gave ${run_output}")
  endif()
  list(GET stamps 0 nuget)
  list(GET stamps 1 python)
  message(STATUS "${state}: ${nuget} ${python}")
  set(${state}_nuget ${nuget} PARENT_SCOPE)
  set(${state}_python ${python} PARENT_SCOPE)
endfunction()

stamp(clean)
file(APPEND ${clone}/README.md "an uncommitted line\n")
stamp(changed)
file(WRITE ${clone}/new-file.txt "not in git\n")
stamp(untracked)
run(${GIT} -C ${clone} checkout -q -- README.md)
file(REMOVE ${clone}/new-file.txt)
stamp(restored)

foreach(state changed untracked)
  if(NOT ${state}_nuget MATCHES "^${clean_nuget}\\.dirty\\.[0-9a-z]+$" OR
     NOT ${state}_python MATCHES "^${clean_python}\\+dirty\\.[0-9a-z]+$")
    message(FATAL_ERROR "the ${state} tree is stamped ${${state}_nuget} and ${${state}_python}: no dirty mark beside the clean ${clean_nuget}")
  endif()
endforeach()
if(changed_nuget STREQUAL untracked_nuget OR changed_python STREQUAL untracked_python)
  message(FATAL_ERROR "an untracked file left the stamp at ${changed_nuget}")
endif()
if(NOT restored_nuget STREQUAL clean_nuget OR NOT restored_python STREQUAL clean_python)
  message(FATAL_ERROR "the restored tree is stamped ${restored_nuget}, not ${clean_nuget}")
endif()
if(clean_nuget MATCHES "dirty" OR NOT clean_nuget MATCHES "^[0-9.]+-dev\\.[0-9]+\\.g?[0-9a-f]+$")
  message(FATAL_ERROR "the clean clone is stamped ${clean_nuget}")
endif()
