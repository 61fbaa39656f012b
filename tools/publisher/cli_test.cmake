# cmake -DTOOL=... -DWORK=... -DVERSION=... [-DEMULATOR=...] -P cli_test.cmake
# The command as a studio runs it: publish, verify, a seeded fault, refused rules, usage.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/client/data/maps ${WORK}/client/bin)
file(WRITE ${WORK}/client/game.exe "game executable bytes")
file(WRITE ${WORK}/client/bin/render.dll "render library")
file(WRITE ${WORK}/client/data/maps/level1.map "map data, first level")
file(WRITE ${WORK}/client/debug.log "not published")
file(WRITE ${WORK}/rules.txt "reboot bin/*.dll\nexclude *.log\n")
file(WRITE ${WORK}/bad_rules.txt "reboot ../outside/*\n")

# Relative names, run in the work folder: Wine takes them as they are.
function(run expected)
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected)
    message(FATAL_ERROR "update_publisher ${ARGN}: exit ${rc}, expected ${expected}\n${out}${err}")
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

run(0 publish --client client --tree tree --version 3 --rules rules.txt)
run(0 verify --tree tree)
if(EXISTS ${WORK}/tree/v3/debug.log OR NOT EXISTS ${WORK}/tree/v3/data/maps/level1.map)
  message(FATAL_ERROR "the tree does not hold what the rules select")
endif()
file(WRITE ${WORK}/tree/v3/bin/render.dll "render librarY")
run(1 verify --tree tree)
if(NOT output MATCHES "v3/bin/render.dll \\[bin/render.dll\\]: CRC")
  message(FATAL_ERROR "the wrong CRC was not reported with file and section:\n${output}")
endif()
run(1 publish --client client --tree tree2 --version 3 --rules bad_rules.txt)
if(NOT output MATCHES "rules line 1" OR EXISTS ${WORK}/tree2/update2.ini)
  message(FATAL_ERROR "refused rules were not reported or the tree was written:\n${output}")
endif()
# The example rules shipped beside the tool stay valid.
file(MAKE_DIRECTORY ${WORK}/client/pak)
file(WRITE ${WORK}/client/pak/data_update.upd "archive update")
file(WRITE ${WORK}/client/launcher.exe "launcher")
run(0 publish --client client --tree tree4 --version 3 --rules ${CMAKE_CURRENT_LIST_DIR}/example.rules)
run(0 verify --tree tree4)
run(0 --help)
run(0 --version)
string(STRIP "${output}" output)
if(NOT output STREQUAL "update_publisher ${VERSION}")
  message(FATAL_ERROR "--version printed '${output}', expected update_publisher ${VERSION}")
endif()
run(2)
run(2 publish --client client --tree tree3)
run(2 publish --client client --tree tree3 --version x3)

# Signed releases: a key of this publisher (OpenSSL on Linux, CNG on Windows), a signed tree
# that this publisher and the openssl command both accept, and a tampered one both refuse.
run(0 keygen --out signing.key)
if(NOT output MATCHES "public key:\n(ecdsa-p256:[A-Za-z0-9+/=]+)")
  message(FATAL_ERROR "keygen printed no public key:\n${output}")
endif()
set(public ${CMAKE_MATCH_1})
run(1 keygen --out signing.key)
file(MAKE_DIRECTORY ${WORK}/client/pak)
run(0 publish --client client --tree signed --version 3 --sign signing.key --expires 2099-12-31)
run(0 verify --tree signed --key ${public})
run(0 verify --tree signed --key signing.key)
execute_process(COMMAND ${PYTHON} ${SIGTOOL} verify ${public} ${WORK}/signed
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "3 signatures checked, 0 faults")
  message(FATAL_ERROR "openssl does not accept the publisher's signatures:\n${out}")
endif()
file(READ ${WORK}/signed/v3/game.exe bytes)
file(WRITE ${WORK}/signed/v3/game.exe "${bytes}!")
file(APPEND ${WORK}/signed/update2.ini "; changed\r\n")
run(1 verify --tree signed --key ${public})
if(NOT output MATCHES "update2.ini.sig: signature does not match the file" OR
   NOT output MATCHES "v3/game.exe \\[game.exe\\]: size")
  message(FATAL_ERROR "the tampered tree was not refused file by file:\n${output}")
endif()
execute_process(COMMAND ${PYTHON} ${SIGTOOL} verify ${public} ${WORK}/signed
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "openssl accepts a changed update2.ini:\n${out}")
endif()
run(2 verify --tree signed --key ecdsa-p256:AAAA)

# Guard rails: each mistake with its exit status and the line that says what to do. The tree
# holds v3 signed as release 3 and v4 as release 8; a row may prepare the tree first.
run(0 publish --client client --tree rails --version 3 --sign signing.key)
run(0 publish --client client --tree rails --version 4 --sign signing.key --release 8)
set(sign5 publish --client client --tree rails --version 5 --sign signing.key)
function(refused code pattern)
  run(${code} ${ARGN})
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "update_publisher ${ARGN}: no \"${pattern}\" in\n${output}")
  endif()
endfunction()
refused(1 "release 3 is not above release 8 .*give --release 9 or more" ${sign5} --release 3)
refused(1 "release 5 is not above release 8" ${sign5})
refused(1 "the tree is signed \\(release 8\\): give --sign" publish --client client --tree rails
        --version 5)
refused(1 "--expires 2020-01-01 is not after today" ${sign5} --release 9 --expires 2020-01-01)
refused(2 "not a date after --expires: 2027-02-30" ${sign5} --expires 2027-02-30)
refused(2 "--release and --expires go with --sign" publish --client client --tree rails
        --version 5 --release 9)
refused(1 "v4: exists in the tree already" ${sign5} --release 9 --base v4)
file(MAKE_DIRECTORY ${WORK}/rails/v5)
refused(1 "v5: left by a publish that did not finish .*--force" ${sign5} --release 9)
file(MAKE_DIRECTORY ${WORK}/rails/v5.partial/data)
refused(0 "dry run, nothing written: rails/v5/ would hold version 5 .*3 records: v3 v4 v5\nsigned as release 9"
        ${sign5} --release 9 --force --dry-run)
if(NOT IS_DIRECTORY ${WORK}/rails/v5.partial/data OR EXISTS ${WORK}/rails/v5/index.dat)
  message(FATAL_ERROR "the dry run changed the tree")
endif()
refused(0 "more than a year away.*warning: v5.partial: left by a publish that did not finish.*warning: v5: not listed.*replaced"
        ${sign5} --release 9 --force --expires 2099-12-31)
if(EXISTS ${WORK}/rails/v5.partial)
  message(FATAL_ERROR "the partial folder is left after the publish")
endif()
refused(0 "3 version folders, 18 files, 7 signatures checked, no problem found" verify --tree rails
        --key signing.key)
# A tree whose releases fall (v4's index re-signed as release 2), and one missing a signature.
execute_process(COMMAND ${PYTHON} ${SIGTOOL} sign ${WORK}/signing.key ${WORK}/rails v4/index.dat 2
                        2099-12-31 RESULT_VARIABLE rc)
refused(1 "v4/index.dat.sig: release 2 is below release 8 of v4/increment.txt.sig" verify --tree rails
        --key signing.key)
file(REMOVE ${WORK}/rails/v3/increment.txt.sig)
refused(1 "v3/increment.txt.sig: missing in a signed tree" verify --tree rails)
refused(1 "2 problems found" verify --tree rails)
# Package-managed files outside the package layout: one summary of them all.
foreach(i RANGE 1 40)
  file(WRITE ${WORK}/client/data/many/f${i}.dat "file ${i}")
endforeach()
file(WRITE ${WORK}/flood.rules "belong=-1 data/**\n")
refused(1 "41 package-managed files .*outside the package layout.*1 problem found" publish --client
        client --tree flood --version 3 --rules flood.rules)
# Many files refused one by one (names with no form in code page 936): a few lines and the
# count, not one per file.
foreach(i RANGE 1 40)
  file(WRITE "${WORK}/client/data/many/f${i}😀.dat" "file ${i}")
endforeach()
refused(1 "\\.\\.\\. and 37 more: name has no form in code page 936.*40 problems found" publish
        --client client --tree flood --version 3)
string(REGEX MATCHALL "\n" lines "${output}")
list(LENGTH lines count)
if(count GREATER 6)
  message(FATAL_ERROR "40 refusals of one kind took ${count} lines:\n${output}")
endif()
