# Fails when a test of the build has no TIMEOUT of its own: without one, a
# test that hangs holds CI for ctest's default of 10^7 s instead of failing.
#   -DCTEST=<ctest> -DBUILD_DIR=<the build's top folder> -DWORK_DIR=<scratch>

# ctest writes its log beside the tests that it lists, even when it only
# lists them. So it lists a copy of the build's test files, found through
# their subdirs() entries as ctest finds them, and the log of the run that
# this check is part of stays whole.
file(REMOVE_RECURSE ${WORK_DIR})
set(pending .)
while(pending)
  list(POP_FRONT pending dir)
  set(test_file ${BUILD_DIR}/${dir}/CTestTestfile.cmake)
  if(NOT EXISTS ${test_file})
    continue()
  endif()
  file(COPY ${test_file} DESTINATION ${WORK_DIR}/${dir})
  file(STRINGS ${test_file} subdirs REGEX "^subdirs\\(")
  foreach(line IN LISTS subdirs)
    string(REGEX REPLACE "^subdirs\\(\"(.*)\"\\)$" "\\1" subdir "${line}")
    list(APPEND pending ${dir}/${subdir})
  endforeach()
endwhile()
execute_process(COMMAND ${CTEST} --test-dir ${WORK_DIR} --show-only=json-v1
  OUTPUT_VARIABLE json ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest --show-only=json-v1 failed (${status}):\n${errors}")
endif()

string(JSON count LENGTH "${json}" tests)
if(count EQUAL 0)
  message(FATAL_ERROR "ctest lists no tests in ${BUILD_DIR}")
endif()
set(untimed "")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON name GET "${json}" tests ${index} name)
  set(timeout 0)
  string(JSON properties ERROR_VARIABLE no_properties
    GET "${json}" tests ${index} properties)
  if(NOT no_properties)
    string(JSON property_count LENGTH "${properties}")
    if(property_count GREATER 0)
      math(EXPR last_property "${property_count} - 1")
      foreach(property RANGE ${last_property})
        string(JSON property_name GET "${properties}" ${property} name)
        if(property_name STREQUAL "TIMEOUT")
          string(JSON timeout GET "${properties}" ${property} value)
        endif()
      endforeach()
    endif()
  endif()
  if(NOT timeout GREATER 0)
    list(APPEND untimed "${name}")
  endif()
endforeach()

if(untimed)
  list(LENGTH untimed untimed_count)
  list(JOIN untimed "\n  " untimed)
  message(FATAL_ERROR "${untimed_count} of ${count} tests have no TIMEOUT "
    "(gpusampler_default_timeouts in their folder, or PROPERTIES TIMEOUT at "
    "their discovery, gives them the default):\n  ${untimed}")
endif()
message(STATUS "all ${count} tests have a TIMEOUT")
