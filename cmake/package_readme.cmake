# Run by CPack once the install tree is staged: the README goes to its top.
file(COPY "${CPACK_GPUSAMPLER_README}" DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
