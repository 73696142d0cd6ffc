# What the loader sees of libgpusampler.so: the driver modules it needs by
# SONAME, no search path of its own, and exactly the exported functions.
# cmake -DREADELF=<readelf> -DLIBRARY=<file> -P check_library_boundary.cmake
foreach(var READELF LIBRARY)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -dW ${LIBRARY}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -d failed on ${LIBRARY}")
endif()
execute_process(COMMAND ${READELF} --dyn-syms -W ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms failed on ${LIBRARY}")
endif()

set(problems "")

foreach(needed libnvidia-ml.so.1 libcuda.so.1)
  string(REGEX MATCH "\\(NEEDED\\)[^\n]*\\[${needed}\\]" found "${dynamic}")
  if(NOT found)
    list(APPEND problems "no NEEDED ${needed}")
  endif()
endforeach()
foreach(tag RPATH RUNPATH)
  string(REGEX MATCH "\\(${tag}\\)[^\n]*" found "${dynamic}")
  if(found)
    list(APPEND problems "carries ${found}")
  endif()
endforeach()

# Defined dynamic symbols: every row whose section index is not UND.
set(exported "")
string(REPLACE "\n" ";" rows "${symbols}")
foreach(row IN LISTS rows)
  if(row MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +([A-Z]+|[0-9]+) +([^ @]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "UND")
      list(APPEND exported ${CMAKE_MATCH_2})
    endif()
  endif()
endforeach()
list(SORT exported)
set(wanted CreateSampler DisposeSampler GetMetrics GetMetricsBounded
  GetUsedMemoryPercent)
if(NOT exported STREQUAL wanted)
  list(APPEND problems "exports [${exported}], wanted [${wanted}]")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: needs the driver by SONAME, no RPATH, five exports")
