#!/bin/sh
# check_dll_tables.sh DLL: the export table holds exactly the seven undecorated names and the
# import table names only system DLLs.
set -u
dll=$1
dump=$(i686-w64-mingw32-objdump -p "$dll") || exit 1
fail=0

exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
want="Update_Cancel Update_GetCurSpeed Update_Init Update_Recover Update_SpeedLimit Update_Start Update_UnInit "
if [ "$exports" != "$want" ]; then
  echo "exports: got '$exports', want '$want'"
  fail=1
fi

allowed="KERNEL32.dll USER32.dll GDI32.dll ADVAPI32.dll WS2_32.dll msvcrt.dll bcrypt.dll Secur32.dll CRYPT32.dll"
for name in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
  ok=0
  for a in $allowed; do
    [ "$(echo "$name" | tr a-z A-Z)" = "$(echo "$a" | tr a-z A-Z)" ] && ok=1
  done
  if [ $ok = 0 ]; then
    echo "imports a non-system DLL: $name"
    fail=1
  fi
done
[ $fail = 0 ] && echo "exports and imports OK: $exports"
exit $fail
