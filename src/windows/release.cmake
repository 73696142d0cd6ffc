# What a Windows developer gets beside gpusampler.dll: a version resource
# from project(VERSION), and an import library for MSVC's linker made from
# the same .def file as the DLL's exports. Included by src/CMakeLists.txt.
enable_language(RC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/gpusampler.rc.in
  ${CMAKE_CURRENT_BINARY_DIR}/gpusampler.rc @ONLY)
target_sources(gpusampler PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/gpusampler.rc)
# No link time in the PE header: two builds of the same sources give the
# same DLL.
if(MINGW)
  target_link_options(gpusampler PRIVATE -Wl,--no-insert-timestamp)
endif()

# MSVC's own link step writes gpusampler.lib; a mingw build makes it with
# LLVM's dlltool, which writes the MSVC format. The library's property
# GPUSAMPLER_MSVC_IMPORT_LIB names the file, for the install and the tests.
if(MINGW)
  find_program(GPUSAMPLER_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
    llvm-dlltool-15 llvm-dlltool-16)
  if(GPUSAMPLER_LLVM_DLLTOOL)
    set(msvc_import_lib ${CMAKE_CURRENT_BINARY_DIR}/gpusampler.lib)
    add_custom_command(OUTPUT ${msvc_import_lib}
      COMMAND ${GPUSAMPLER_LLVM_DLLTOOL} -m i386:x86-64
        -d ${CMAKE_CURRENT_SOURCE_DIR}/gpusampler.def
        -l ${msvc_import_lib}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gpusampler.def
      COMMENT "MSVC import library gpusampler.lib"
      VERBATIM)
    add_custom_target(gpusampler_msvc_import_lib ALL
      DEPENDS ${msvc_import_lib})
    set_target_properties(gpusampler PROPERTIES
      GPUSAMPLER_MSVC_IMPORT_LIB ${msvc_import_lib})
  else()
    message(WARNING "llvm-dlltool not found (package llvm): no gpusampler.lib "
      "for MSVC hosts is made")
  endif()
endif()
