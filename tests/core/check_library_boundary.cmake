# What the loader sees of libgpusampler.so: the driver modules and the C
# library it needs by SONAME, no search path of its own, exactly the
# exported functions, and full RELRO (bound at load, then read-only).
# cmake -DREADELF=<readelf> -DLIBRARY=<file> [-DSANITIZER_RUNTIMES=<regex>]
#       -P check_library_boundary.cmake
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
execute_process(COMMAND ${READELF} -lW ${LIBRARY}
  OUTPUT_VARIABLE segments RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -l failed on ${LIBRARY}")
endif()
execute_process(COMMAND ${READELF} --dyn-syms -W ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms failed on ${LIBRARY}")
endif()

set(problems "")

# The driver and the C library, nothing else: no C++ runtime, so that the
# library loads into a host whatever C++ runtime that host carries. In an
# instrumented build, what the sanitizer's link adds is left out
# (SANITIZER_RUNTIMES, a regular expression).
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" rows "${dynamic}")
set(needed "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" module "${row}")
  if(SANITIZER_RUNTIMES AND module MATCHES "${SANITIZER_RUNTIMES}")
    continue()
  endif()
  list(APPEND needed "${module}")
endforeach()
list(SORT needed)
set(wanted_needed libc.so.6 libcuda.so.1 libnvidia-ml.so.1)
if(NOT needed STREQUAL wanted_needed)
  list(APPEND problems "NEEDED [${needed}], wanted [${wanted_needed}]")
endif()
foreach(tag RPATH RUNPATH)
  string(REGEX MATCH "\\(${tag}\\)[^\n]*" found "${dynamic}")
  if(found)
    list(APPEND problems "carries ${found}")
  endif()
endforeach()

# Full RELRO: the loader binds every symbol at load (BIND_NOW), then makes
# the relocated data, the GOT included, read-only (a GNU_RELRO segment).
string(REGEX MATCH "\\(FLAGS\\)[^\n]*BIND_NOW" bind_now "${dynamic}")
if(NOT bind_now)
  list(APPEND problems "no BIND_NOW in its FLAGS: symbols are bound lazily")
endif()
if(NOT segments MATCHES "\n *GNU_RELRO ")
  list(APPEND problems "no GNU_RELRO segment")
endif()

# Exported symbols: every row whose section index is not UND and whose
# binding is not LOCAL (the arm64 linker lists a few sections' own symbols,
# .init and .data, as LOCAL; the loader binds nothing to those).
set(exported "")
string(REPLACE "\n" ";" rows "${symbols}")
foreach(row IN LISTS rows)
  if(row MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +([A-Z_]+) +[A-Z_]+ +([A-Z]+|[0-9]+) +([^ @]+)")
    if(NOT CMAKE_MATCH_2 STREQUAL "UND" AND NOT CMAKE_MATCH_1 STREQUAL "LOCAL")
      list(APPEND exported ${CMAKE_MATCH_3})
    endif()
  endif()
endforeach()
list(SORT exported)
set(wanted CreateSampler DisposeSampler GetDeviceBusId GetDeviceCount
  GetDeviceUuid GetLibraryVersion GetMemoryBytes GetMetrics GetMetricsBounded
  GetSamplesBounded GetUsedMemoryPercent SetDiagnosticHandler)
if(NOT exported STREQUAL wanted)
  list(APPEND problems "exports [${exported}], wanted [${wanted}]")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: needs [${needed}], no RPATH, twelve exports, full RELRO")
