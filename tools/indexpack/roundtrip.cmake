# cmake -DTOOL=... -DWORK=... [-DEMULATOR=...] -P roundtrip.cmake
file(MAKE_DIRECTORY ${WORK})
set(text "[Version]\r\nMajorVersion=3\r\nVersion=120\r\n\r\n")
foreach(i RANGE 1 60)
  string(APPEND text "[file${i}.pak]\r\nUpdateFileFlag=TRUE\r\nFileName=file${i}.pak\r\n"
         "FileSize=${i}000\r\nVersion=2026.1.${i}\r\nCRC=${i}${i}${i}\r\nReboot=FALSE\r\n\r\n")
endforeach()
file(WRITE ${WORK}/index.txt "${text}")
file(REMOVE ${WORK}/index.dat ${WORK}/back.txt)
# The emulator is a list (script and prefix); Wine wants Windows-style relative names too, so
# the tool runs in the work folder on plain file names.
execute_process(COMMAND ${EMULATOR} ${TOOL} index.txt index.dat WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE packed)
execute_process(COMMAND ${EMULATOR} ${TOOL} -d index.dat back.txt WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE unpacked)
execute_process(COMMAND ${EMULATOR} ${TOOL} -d index.txt bad.txt WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE rejected OUTPUT_QUIET ERROR_QUIET)
file(SIZE ${WORK}/index.txt textSize)
file(SIZE ${WORK}/index.dat datSize)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/index.txt ${WORK}/back.txt
                RESULT_VARIABLE differs)
if(NOT packed EQUAL 0 OR NOT unpacked EQUAL 0 OR NOT differs EQUAL 0)
  message(FATAL_ERROR "round trip failed: pack ${packed}, unpack ${unpacked}, compare ${differs}")
endif()
if(rejected EQUAL 0)
  message(FATAL_ERROR "a text was accepted as a container")
endif()
math(EXPR limit "${textSize} / 4")
if(NOT datSize LESS limit)
  message(FATAL_ERROR "${textSize} bytes packed into ${datSize}: no real compression")
endif()
