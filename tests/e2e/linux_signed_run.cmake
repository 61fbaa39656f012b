# cmake -DWORK= -DEMULATOR= -DPUBLISHER= -DLAUNCHER= -DDLL= -DPYTHON= -DSIGTOOL= -DKEY= -DSERVERS=
#       -P linux_signed_run.cmake
# A tree published by the Windows publisher, its three signatures made again by the openssl
# command on Linux, then an update run of the DLL that trusts the key, through the launcher.
file(REMOVE_RECURSE ${WORK})
file(READ ${SERVERS}/e2e_nginx/port port)
file(READ ${SERVERS}/e2e_nginx/docroot docroot)
string(STRIP "${port}" port)
string(STRIP "${docroot}" docroot)
set(tree ${docroot}/linux_signed)
file(REMOVE_RECURSE ${tree})
file(MAKE_DIRECTORY ${WORK}/client/data ${WORK}/game/data ${WORK}/game/log ${WORK}/bin)
file(WRITE ${WORK}/client/a.dat "new a, signed on Linux")
file(WRITE ${WORK}/client/data/b.dat "new b, signed on Linux")
file(WRITE ${WORK}/game/a.dat "old a")
file(WRITE ${WORK}/rules.txt "relate=1 *\n")
# The launcher's folder keeps version.cfg and release.cfg: a copy of its own.
file(COPY ${LAUNCHER} ${DLL} DESTINATION ${WORK}/bin)
get_filename_component(dll_name ${DLL} NAME)

function(check what rc out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: exit ${rc}\n${out}")
  endif()
endfunction()
function(windows out path)
  string(REPLACE "/" "\\" p "${path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()

windows(key_w ${KEY})
windows(tree_w ${tree})
execute_process(COMMAND ${EMULATOR} ${PUBLISHER} publish --client client --tree ${tree_w} --version 5
                        --rules rules.txt --sign ${key_w}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
check("publish --sign" "${rc}" "${out}")
execute_process(COMMAND ${PYTHON} ${SIGTOOL} public ${KEY} OUTPUT_VARIABLE public
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(READ ${tree}/update2.ini.sig windows_signature)
foreach(name update2.ini v5/index.dat v5/increment.txt)
  execute_process(COMMAND ${PYTHON} ${SIGTOOL} sign ${KEY} ${tree} ${name} 5 2099-12-31
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  check("openssl sign ${name}" "${rc}" "${out}")
endforeach()
file(READ ${tree}/update2.ini.sig linux_signature)
if(linux_signature STREQUAL windows_signature)
  message(FATAL_ERROR "the signature was not made again")
endif()

windows(down_w ${WORK}/down/)
windows(game_w ${WORK}/game/)
execute_process(COMMAND ${EMULATOR} ${WORK}/bin/update_launcher.exe
                        --server http://127.0.0.1:${port}/linux_signed/ --download ${down_w}
                        --program ${game_w} --version-section Client --protocol -1
                        --package-mode 3 --log --dll ${dll_name} --quiet
                WORKING_DIRECTORY ${WORK}/bin RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
file(READ ${WORK}/game/log/update.log log)
if(NOT rc EQUAL 10 OR NOT log MATCHES "release 5 verified")
  message(FATAL_ERROR "the run with Linux signatures: exit ${rc}\n${out}\n${log}")
endif()
file(READ ${WORK}/game/data/b.dat b)
if(NOT b STREQUAL "new b, signed on Linux")
  message(FATAL_ERROR "data/b.dat was not installed: ${b}")
endif()
