# cmake -DNM=... -DDLLTOOL=... -DOBJCOPY=... -DAR=... -DDLL=... -DDEF=... -DIMPLIB=...
#       -P import_library.cmake OBJECTS...
# Writes the import .def of a __stdcall DLL with undecorated export names: every export as its
# decorated symbol (Update_Init@1928), read from the DLL's own objects, so that the import
# libraries made from it (dlltool -k here, lib /def for MSVC) bind the callers' decorated
# references to the undecorated names. Then makes the import library from it.
set(objects)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 0 ${last})
  if(CMAKE_ARGV${i} MATCHES "\\.obj$|\\.o$")
    list(APPEND objects ${CMAKE_ARGV${i}})
  endif()
endforeach()
execute_process(COMMAND ${NM} -g --defined-only ${objects} OUTPUT_VARIABLE symbols
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "T _Update_[A-Za-z]+@[0-9]+" exports "${symbols}")
list(LENGTH exports count)
if(count EQUAL 0)
  message(FATAL_ERROR "no __stdcall exports in ${objects}")
endif()
get_filename_component(dll_name ${DLL} NAME)
set(text "LIBRARY ${dll_name}\nEXPORTS\n")
list(SORT exports)
foreach(e ${exports})
  string(REGEX REPLACE "^T _" "" name "${e}")
  string(APPEND text "  ${name}\n")
endforeach()
file(WRITE ${DEF} "${text}")
# dlltool names the library's members after its temporary files, which it derives from the
# output path unless told otherwise: a bare prefix, in the library's own folder, keeps the
# builder's folders out of the shipped file.
get_filename_component(dll_base ${DLL} NAME_WE)
get_filename_component(implib_dir ${IMPLIB} DIRECTORY)
execute_process(COMMAND ${DLLTOOL} -k -d ${DEF} -D ${dll_name} -l ${IMPLIB} -t ${dll_base}_
                WORKING_DIRECTORY ${implib_dir} COMMAND_ERROR_IS_FATAL ANY)

# MSVC-style linkers (lld-link, link.exe) refuse objects without the SAFESEH mark under their
# default /safeseh. The members hold no code that handles exceptions: mark each (the absolute
# symbol @feat.00 with bit 0 set, as MSVC's compiler writes it) and put them back in order.
set(members_dir ${implib_dir}/${dll_base}_members)
file(REMOVE_RECURSE ${members_dir})
file(MAKE_DIRECTORY ${members_dir})
execute_process(COMMAND ${AR} t ${IMPLIB} OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" members "${members}")
execute_process(COMMAND ${AR} x ${IMPLIB} WORKING_DIRECTORY ${members_dir} COMMAND_ERROR_IS_FATAL ANY)
foreach(m ${members})
  execute_process(COMMAND ${OBJCOPY} --add-symbol @feat.00=1,local ${m}
                  WORKING_DIRECTORY ${members_dir} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE ${IMPLIB})
execute_process(COMMAND ${AR} rcs ${IMPLIB} ${members} WORKING_DIRECTORY ${members_dir}
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${members_dir})
