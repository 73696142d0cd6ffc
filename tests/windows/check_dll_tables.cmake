# Fails when gpusampler.dll's export or import table differs from the pinned
# one: hosts bind the exports by name, and the DLL must load on a machine
# with nothing but Windows and the NVIDIA driver.
#   cmake -DOBJDUMP=<objdump of the cross toolchain> -DDLL=<dll> -P this file
set(expected_exports
  CreateSampler DisposeSampler GetDeviceBusId GetDeviceCount GetDeviceUuid
  GetLibraryVersion GetMemoryBytes GetMetrics GetMetricsBounded
  GetSamplesBounded GetUsedMemoryPercent SetDiagnosticHandler)
set(expected_dlls KERNEL32.dll msvcrt.dll nvcuda.dll nvml.dll)
set(expected_nvml.dll
  nvmlDeviceGetHandleByPciBusId_v2 nvmlDeviceGetMemoryInfo nvmlDeviceGetSamples
  nvmlDeviceGetUUID nvmlInit_v2 nvmlShutdown)
set(expected_nvcuda.dll cuDeviceGet cuDeviceGetCount cuDeviceGetPCIBusId cuInit)

execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${errors}")
endif()

set(problems "")
if(NOT dump MATCHES "file format pei-x86-64")
  string(APPEND problems "not a 64-bit PE image\n")
endif()
if(NOT dump MATCHES "\nName[ \t]+[0-9a-f]+ gpusampler\\.dll\n")
  string(APPEND problems "export table does not name gpusampler.dll\n")
endif()

# Walk the dump: export names follow the name pointer table's heading; each
# "DLL Name:" line starts the functions imported from that DLL.
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(exports "")
set(dlls "")
set(in_exports FALSE)
set(dll "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^\tDLL Name: (.+)$")
    set(in_exports FALSE)
    set(dll "${CMAKE_MATCH_1}")
    list(APPEND dlls "${dll}")
    set(imports_${dll} "")
  elseif(NOT dll STREQUAL "" AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+  (.+)$")
    list(APPEND imports_${dll} "${CMAKE_MATCH_1}")
  else()
    set(in_exports FALSE)
  endif()
endforeach()

function(compare what expected actual)
  list(SORT expected)
  list(SORT actual)
  if(NOT expected STREQUAL actual)
    set(problems "${problems}${what}: expected [${expected}], found [${actual}]\n"
      PARENT_SCOPE)
  endif()
endfunction()

compare("exports" "${expected_exports}" "${exports}")
compare("imported DLLs" "${expected_dlls}" "${dlls}")
foreach(vendor nvml.dll nvcuda.dll)
  compare("imports from ${vendor}" "${expected_${vendor}}" "${imports_${vendor}}")
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${DLL}:\n${problems}")
endif()
message(STATUS "exports: ${exports}")
message(STATUS "imported DLLs: ${dlls}")
