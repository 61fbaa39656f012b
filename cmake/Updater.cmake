# Build helpers shared by every subsystem.

# updater_options: warnings as errors for the project's own targets (not for GoogleTest).
# Sanitizers and the static runtime apply to everything that is linked.
function(updater_set_options)
  add_library(updater_options INTERFACE)
  if(MSVC)
    target_compile_options(updater_options INTERFACE /W4 /WX /utf-8)
  else()
    target_compile_options(updater_options INTERFACE -Wall -Wextra -Werror)
  endif()
  if(WIN32 AND NOT MSVC)
    # One self-contained DLL: no libgcc/libstdc++/winpthread DLLs beside it.
    add_link_options(-static -static-libgcc -static-libstdc++)
  endif()
  if(UPDATER_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

# Compile a translation unit that holds Chinese texts (UTF-8 in the source) so its narrow
# literals come out as GBK bytes, the ANSI code page of the target systems.
function(updater_gbk_sources target)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    if(MSVC)
      set_source_files_properties(${abs} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "/execution-charset:.936")
      target_sources(${target} PRIVATE ${abs})
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${abs} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-fexec-charset=GBK")
      target_sources(${target} PRIVATE ${abs})
    else()
      # clang has no execution character set option: compile a GBK copy of the file instead.
      get_filename_component(name ${src} NAME)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/gbk/${name})
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gbk
        COMMAND iconv -f UTF-8 -t GBK ${abs} -o ${out}
        DEPENDS ${abs} VERBATIM)
      # The rule belongs to this folder; a target here runs it before ${target} compiles.
      string(MAKE_C_IDENTIFIER "gbk_${name}" rule)
      add_custom_target(${rule} DEPENDS ${out})
      add_dependencies(${target} ${rule})
      set_source_files_properties(${out} TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS "-Wno-invalid-source-encoding" INCLUDE_DIRECTORIES ${CMAKE_CURRENT_SOURCE_DIR})
      target_sources(${target} PRIVATE ${out})
    endif()
  endforeach()
endfunction()

# updater_version_resource(TARGET DESCRIPTION): a VERSIONINFO resource with the project version,
# the description and the file name, and the company and product names the studio set.
function(updater_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(file_name ${name}.dll)
    set(file_type VFT_DLL)
  else()
    set(file_name ${name}.exe)
    set(file_type VFT_APP)
  endif()
  # Resource scripts write a quote inside a text as two quotes.
  string(REPLACE "\"" "\"\"" company "${UPDATER_COMPANY_NAME}")
  string(REPLACE "\"" "\"\"" product "${UPDATER_PRODUCT_NAME}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# updater_split_debug(TARGET): with UPDATER_SPLIT_DEBUG the linked file keeps no debug
# sections; they go into FILE.debug beside it, which the file names in its debug link so that
# gdb and winedbg find it.
function(updater_split_debug target)
  if(NOT UPDATER_SPLIT_DEBUG)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "UPDATER_SPLIT_DEBUG needs objcopy")
  endif()
  set(file $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    VERBATIM)
endfunction()

# updater_import_library(TARGET): for a mingw DLL whose .def exports __stdcall functions
# undecorated, the linker's import library names them undecorated too, which callers compiled
# against the header (Update_Init@1928) cannot link. Replace it by one made from the decorated
# import .def (TARGET.def beside the import library), which is shipped for MSVC users.
function(updater_import_library target)
  if(MSVC OR NOT WIN32)
    return()
  endif()
  set(implib $<TARGET_LINKER_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
            -DOBJCOPY=${CMAKE_OBJCOPY} -DAR=${CMAKE_AR} -DDLL=$<TARGET_FILE:${target}> -DDEF=$<TARGET_LINKER_FILE_DIR:${target}>/${target}.def
            -DIMPLIB=${implib} -P ${PROJECT_SOURCE_DIR}/cmake/import_library.cmake
            $<TARGET_OBJECTS:${target}>
    VERBATIM COMMAND_EXPAND_LISTS)
endfunction()
