# `cmake --build <dir> --target package`: the install tree as one archive,
# gpusampler-<version>-win64.zip from a Windows build and
# gpusampler-<version>-linux-<arch>.tar.gz from a Linux one, with the
# README and its docs/ at its top.
set(CPACK_PACKAGE_NAME gpusampler)
set(CPACK_PACKAGE_VENDOR gpusampler)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()
set(CPACK_PACKAGE_FILE_NAME
  "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME}")
# The archive's file name, for the test that unpacks it.
if(WIN32)
  set(GPUSAMPLER_PACKAGE_ARCHIVE ${CPACK_PACKAGE_FILE_NAME}.zip)
else()
  set(GPUSAMPLER_PACKAGE_ARCHIVE ${CPACK_PACKAGE_FILE_NAME}.tar.gz)
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# Only the archive gets the README at its top, with the docs/, licence and
# changelog it links to: an install into a prefix such as /usr/local must
# not. (CPack sees only CPACK_ variables.)
set(CPACK_GPUSAMPLER_TOP_FILES ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/docs)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_readme.cmake)
include(CPack)
