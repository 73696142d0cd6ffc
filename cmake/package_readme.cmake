# Run by CPack once the install tree is staged: the README and the files it
# links to go to its top.
file(COPY ${CPACK_GPUSAMPLER_TOP_FILES}
  DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
