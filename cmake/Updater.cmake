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
