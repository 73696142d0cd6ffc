# Fails when gpusampler.dll brings more into a host than its own code: at
# most 64 KiB stripped, no winpthread, no static constructor of ours, and no
# TLS callback but the mingw CRT's own (each one runs on every thread the
# host starts or ends). Reads the symbol table of the DLL as built.
#   cmake -DOBJDUMP=<objdump> -DSTRIP=<strip> -DDLL=<dll>
#         -DSTRIPPED=<scratch file> -P this file
cmake_minimum_required(VERSION 3.20)
foreach(var OBJDUMP STRIP DLL STRIPPED)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(problems "")

execute_process(COMMAND ${STRIP} -o ${STRIPPED} ${DLL}
  ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${DLL}: ${errors}")
endif()
file(SIZE ${DLL} built_size)
file(SIZE ${STRIPPED} stripped_size)
if(stripped_size GREATER 65536)
  string(APPEND problems "${stripped_size} bytes stripped, more than 64 KiB\n")
endif()

execute_process(COMMAND ${OBJDUMP} -t ${DLL}
  OUTPUT_VARIABLE table ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -t ${DLL} failed: ${errors}")
endif()
string(REPLACE ";" "," table "${table}")
string(REPLACE "\n" ";" rows "${table}")

# Each symbol row names its symbol last; a file row (class 103) starts the
# symbols of one object file. The names are cut at 14 characters.
set(our_files exports.cpp sampler.cpp metrics.cpp diagnostics.cp)
set(file "")
set(symbols 0)
set(pthread "")
set(tls_callbacks "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^\\[ *[0-9]+\\]\\(sec +-?[0-9]+\\).*\\(scl +([0-9]+)\\) \\(nx [0-9]+\\) 0x[0-9a-f]+ (.+)$")
    continue()
  endif()
  set(class ${CMAKE_MATCH_1})
  set(name "${CMAKE_MATCH_2}")
  math(EXPR symbols "${symbols} + 1")
  if(class EQUAL 103)
    set(file "${name}")
    continue()
  endif()
  if(name MATCHES "pthread")
    list(APPEND pthread "${name}")
  endif()
  if(name MATCHES "^_GLOBAL__sub_I_")
    string(APPEND problems "static constructor ${name} (in ${file})\n")
  endif()
  # Constructors run at load: .ctors for GCC, .CRT$XC and $XI for the CRT.
  if(name MATCHES "^\\.ctors|^\\.CRT\\$X[CI]" AND file IN_LIST our_files)
    string(APPEND problems "${file} puts ${name} in the image\n")
  endif()
  # The callbacks sit between the CRT's own bounds, .CRT$XLA and .CRT$XLZ.
  if(name MATCHES "^\\.CRT\\$XL" AND NOT name MATCHES "^\\.CRT\\$XL[AZ]$")
    list(APPEND tls_callbacks "${file}:${name}")
  endif()
endforeach()

if(symbols LESS 100)
  message(FATAL_ERROR "${DLL} has no symbol table to check (stripped?)")
endif()
if(pthread)
  list(REMOVE_DUPLICATES pthread)
  list(LENGTH pthread count)
  list(SUBLIST pthread 0 3 some)
  string(APPEND problems "carries winpthread: ${count} symbols (${some}, ...)\n")
endif()
# tlssup.c's __dyn_tls_init and __dyn_tls_dtor: the mingw CRT's own.
list(SORT tls_callbacks)
set(crt_callbacks "tlssup.c:.CRT$XLC" "tlssup.c:.CRT$XLD")
if(NOT tls_callbacks STREQUAL crt_callbacks)
  string(APPEND problems
    "TLS callbacks [${tls_callbacks}], wanted the CRT's [${crt_callbacks}]\n")
endif()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${DLL}:\n${problems}")
endif()
message(STATUS "${DLL}: ${built_size} bytes as built, ${stripped_size} stripped; "
  "TLS callbacks ${tls_callbacks}")
