# Run by CPack once the install tree is staged: the README and the docs it
# links to go to its top.
file(COPY "${CPACK_GPUSAMPLER_README}" "${CPACK_GPUSAMPLER_DOCS}"
  DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
