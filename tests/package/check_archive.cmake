# Makes the release archive with the build's CPack configuration, unpacks
# it into a fresh folder, checks what it holds and that its binaries are
# stripped with the library's debug information apart, then builds the
# consumer project against the unpacked tree and runs it on the tree's
# simulated driver.
#   -DBUILD_DIR -DWORK_DIR -DCONFIG -DARCHIVE (file name) -DEXPECTED (files)
#   -DLIBRARY -DSTRIPPED (paths in the tree) -DOBJDUMP -DOBJCOPY
#   -DCONSUMER_DIR -DGENERATOR -DC_COMPILER -DLICENSE [-DREADME: unpack a tgz
#   with its Install line]
#   Windows: -DTOOLCHAIN_FILE -DEMULATOR -DVERSION_TEST, and for the MSVC
#   host -DMSVC_CONSUMER_DIR -DMSVC_TOOLCHAIN -DMSVC_IMPORT_LIB (empty when
#   none was made) -DCLANG_CL -DLLD_LINK -DKERNEL32 -DREQUIRE_TOOLS
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)

run(cpack --config ${BUILD_DIR}/CPackConfig.cmake -C ${CONFIG} -B ${WORK_DIR}/package)
set(archive ${WORK_DIR}/package/${ARCHIVE})
if(NOT EXISTS ${archive})
  file(GLOB made ${WORK_DIR}/package/*.*)
  message(FATAL_ERROR "no ${ARCHIVE}; CPack made: ${made}")
endif()
file(SIZE ${archive} archive_size)
message(STATUS "${ARCHIVE}: ${archive_size} bytes")

set(unpacked ${WORK_DIR}/unpacked)
if(README AND ARCHIVE MATCHES "\\.tar\\.gz$")
  # Unpacked as the README's Install line says, into a home of its own,
  # from a dist/ that holds the archive.
  file(READ ${README} readme)
  # The arm64 archive has a line of its own.
  set(install_block tgz)
  if(ARCHIVE MATCHES "-linux-aarch64\\.tar\\.gz$")
    set(install_block tgz-aarch64)
  endif()
  string(REGEX MATCH "<!-- install: ${install_block} -->\n```sh\n([^`]*)```" block "${readme}")
  if(block STREQUAL "")
    message(FATAL_ERROR "the README has no ${install_block} install block (<!-- install: ${install_block} -->)")
  endif()
  file(CREATE_LINK ${WORK_DIR}/package ${WORK_DIR}/dist SYMBOLIC)
  file(WRITE ${WORK_DIR}/install.sh "set -e\n${CMAKE_MATCH_1}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR}/home sh ${WORK_DIR}/install.sh
    WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's tgz line failed (${rc}):\n${CMAKE_MATCH_1}\n${out}\n${err}")
  endif()
  set(unpacked ${WORK_DIR}/home/opt)
else()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archive}
    WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
endif()
string(REGEX REPLACE "\\.(zip|tar\\.gz)$" "" top ${ARCHIVE})
set(tree ${unpacked}/${top})
file(GLOB_RECURSE held LIST_DIRECTORIES false RELATIVE ${tree} ${unpacked}/*)
list(SORT held)
list(SORT EXPECTED)
if(NOT held STREQUAL EXPECTED)
  set(missing ${EXPECTED})
  list(REMOVE_ITEM missing ${held})
  set(extra ${held})
  list(REMOVE_ITEM extra ${EXPECTED})
  message(FATAL_ERROR "${ARCHIVE} under ${top}/:\n  missing: ${missing}\n  unexpected: ${extra}")
endif()
foreach(file ${held})
  file(SIZE ${tree}/${file} size)
  message(STATUS "  ${size}\t${file}")
endforeach()

# Section names of a binary, from the objdump of its toolchain.
function(sections file out)
  run(${OBJDUMP} -h ${file})
  string(REGEX MATCHALL "[0-9]+ (\\.[a-z_]+)" found "${run_output}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(file ${LIBRARY} ${STRIPPED})
  sections(${tree}/${file} found)
  if(found MATCHES "\\.debug_")
    message(FATAL_ERROR "${file} is not stripped: ${found}")
  endif()
endforeach()
sections(${tree}/${LIBRARY}.debug found)
if(NOT found MATCHES "\\.debug_info")
  message(FATAL_ERROR "${LIBRARY}.debug holds no debug information: ${found}")
endif()
# The stripped library names its debug file, which debuggers look for
# beside it.
run(${OBJCOPY} --dump-section .gnu_debuglink=${WORK_DIR}/debuglink
  ${tree}/${LIBRARY} ${WORK_DIR}/scratch)
file(STRINGS ${WORK_DIR}/debuglink link LIMIT_COUNT 1)
get_filename_component(debug_name ${LIBRARY}.debug NAME)
if(NOT link STREQUAL debug_name)
  message(FATAL_ERROR "${LIBRARY} links to '${link}', not ${debug_name}")
endif()

if(VERSION_TEST)
  # The version resource survives the stripping.
  run(${CMAKE_COMMAND} -E env "GPUSAMPLER_VERSIONED_DLL=Z:${tree}/${LIBRARY}"
    ${EMULATOR} ${VERSION_TEST})
endif()

check_licence(${tree} LICENSE share/doc/gpusampler/LICENSE)
check_consumer(${tree} ${WORK_DIR}/consumer)

if(MSVC_CONSUMER_DIR)
  if(NOT CLANG_CL OR NOT LLD_LINK OR NOT MSVC_IMPORT_LIB)
    set(why "clang-cl (package clang-tools-14), lld-link (lld) or llvm-dlltool (llvm) not found: no MSVC host was built against the archive")
    if(REQUIRE_TOOLS)
      message(FATAL_ERROR "${why}")
    endif()
    message(STATUS "${why}")
    return()
  endif()
  build_consumer(${MSVC_CONSUMER_DIR} ${tree} ${WORK_DIR}/msvc-consumer
    ${MSVC_TOOLCHAIN} -DCMAKE_C_COMPILER=${CLANG_CL} -DCMAKE_LINKER=${LLD_LINK}
    -DGPUSAMPLER_KERNEL32=${KERNEL32})
  file(READ ${WORK_DIR}/msvc-consumer/linker-file.txt linked)
  if(NOT linked STREQUAL "${tree}/lib/gpusampler.lib")
    message(FATAL_ERROR "the package gave an MSVC host ${linked}, not lib/gpusampler.lib")
  endif()
  if(NOT EXISTS ${WORK_DIR}/msvc-consumer/gpusampler.dll)
    message(FATAL_ERROR "the MSVC host's build put no gpusampler.dll beside it")
  endif()
  set(ENV{GPUSAMPLER_SIM_STEP_US} 250000)
  run_on_simulator(${WORK_DIR}/msvc-consumer/msvc_host.exe ${tree} ${EMULATOR})
endif()
