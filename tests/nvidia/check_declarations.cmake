# Compiles declarations_check.cpp against NVIDIA's headers in place.
#   -DCASE=declarations: with src/vendor as it is; it must compile.
#   -DCASE=declarations_fail_when_wrong: with copies of src/vendor that
#     each carry one fault; each must fail, and on the check of that fault.
# -DCXX, -DNVIDIA_INCLUDE, -DVENDOR_DIR, -DCHECK, -DWORK_DIR.

function(compile vendor_parent out_rc out_text)
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
      -isystem ${NVIDIA_INCLUDE} -I${vendor_parent} ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

if(CASE STREQUAL "declarations")
  get_filename_component(parent ${VENDOR_DIR} DIRECTORY)
  compile(${parent} rc text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "our declarations differ from NVIDIA's headers:\n${text}")
  endif()
  return()
endif()

# One fault: in `file`, the text `right` of ours becomes `wrong`, and the
# check must fail saying `said`.
set(index 0)
function(expect_caught file right wrong said)
  math(EXPR index "${index} + 1")
  set(index ${index} PARENT_SCOPE)
  set(copy ${WORK_DIR}/fault-${index})
  file(REMOVE_RECURSE ${copy})
  file(COPY ${VENDOR_DIR} DESTINATION ${copy})
  file(READ ${copy}/vendor/${file} text)
  string(FIND "${text}" "${right}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the control's fault no longer fits ${file}: no '${right}'")
  endif()
  string(REPLACE "${right}" "${wrong}" text "${text}")
  file(WRITE ${copy}/vendor/${file} "${text}")
  compile(${copy} rc output)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the check passed declarations with a fault in ${file}: '${wrong}'")
  endif()
  string(FIND "${output}" "${said}" found)
  if(found LESS 0)
    message(FATAL_ERROR "the check failed on a fault in ${file}, but not with '${said}':\n${output}")
  endif()
  message(STATUS "caught: ${said}")
endfunction()

expect_caught(nvml_api.h
  "  unsigned long long free;\n  unsigned long long used;"
  "  unsigned long long used;\n  unsigned long long free;"
  "the offset of nvmlMemory_t::free differs")
expect_caught(nvml_api.h
  "unsigned long long lastSeenTimeStamp,"
  "unsigned int lastSeenTimeStamp,"
  "the signature of nvmlDeviceGetSamples differs")
expect_caught(nvml_api.h
  "NVML_ERROR_NOT_FOUND = 6,"
  "NVML_ERROR_NOT_FOUND = 5,"
  "NVML_ERROR_NOT_FOUND differs")
expect_caught(cuda_api.h
  "CUresult cuDeviceGetPCIBusId(char *pciBusId, int len, CUdevice dev);"
  "CUresult cuDeviceGetPCIBusId(char *pciBusId, unsigned int len, CUdevice dev);"
  "the signature of cuDeviceGetPCIBusId differs")
expect_caught(nvml_info_api.h
  "  unsigned int pciSubSystemId;"
  "  unsigned short pciSubSystemId;"
  "the type of nvmlPciInfo_t::pciSubSystemId differs")
expect_caught(nvml_info_api.h
  "  NVML_DEVICE_UUID_BUFFER_SIZE = 80,"
  "  NVML_DEVICE_UUID_BUFFER_SIZE = 64,"
  "NVML_DEVICE_UUID_BUFFER_SIZE differs")
expect_caught(nvml_api.h
  "char *uuid,\n                               unsigned int length);"
  "char *uuid,\n                               int length);"
  "the signature of nvmlDeviceGetUUID differs")
expect_caught(nvml_api.h
  "NVML_DEVICE_UUID_V2_BUFFER_SIZE = 96"
  "NVML_DEVICE_UUID_V2_BUFFER_SIZE = 80"
  "NVML_DEVICE_UUID_V2_BUFFER_SIZE differs")
