#!/usr/bin/env bash
# synczelcora --write-defaults through the real program: the first-run
# settings file and register beside the program itself (or the program
# named with =PROGRAM), never changing what exists. Given a Windows build
# and Wine, synczelcora.exe and synczelcora.com must write the very same
# settings file and a register with the same table.
#
#   write_defaults_test.sh <Linux program> [<Windows build folder> <wine>]
set -uo pipefail
program="$1"
[ -x "$program" ] || { echo "FAIL: $program is missing or not executable" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; "$@" || fail "$what"; }
table_of() { sqlite3 "$1" "select sql from sqlite_master where name = 'arquivos'"; }
table="CREATE TABLE arquivos (path text, hash text)"

# What a first-run settings file holds, spelled out here.
expected="$work/expected.ini"
{
  printf '[DATA]\n'
  for key in nfenfce_upload_xml_1 nfenfce_upload_xml_2 cte_upload_xml mdfe_upload_xml \
    events_upload_nfenfce_xml_1 events_upload_nfenfce_xml_2 events_upload_cte_xml_1 \
    events_upload_cte_xml_2 events_upload_cte_xml_3 inutilization_upload_nfenfce_xml_1 \
    inutilization_upload_nfenfce_xml_2 inutilization_upload_cte_xml nfe_upload_xml_1; do
    printf '%s=\n' "$key"
  done
  printf '\n[WEBSERVICE]\nUrl=\n\n[config]\ninciarwindows=0\n\n[BANCO]\nDRIVERID=SQLite\nSERVER=\nPORT=\n'
  printf 'DATABASE=synczelcora.db\nUSER=\nPASSWORD=\n'
} >"$expected"

# 1. Beside itself: a copy of the program in a folder of its own.
d="$work/self"; mkdir "$d"; cp "$program" "$d/synczelcora"
out="$("$d/synczelcora" --write-defaults 2>&1)"; status=$?
check "first run succeeds (status $status: $out)" test "$status" = 0
check "settings file as expected" cmp -s "$expected" "$d/synczelcora.ini"
check "register has the table" test "$(table_of "$d/synczelcora.db")" = "$table"
check "settings file private" test "$(stat -c %a "$d/synczelcora.ini")" = 600
check "register private" test "$(stat -c %a "$d/synczelcora.db")" = 600
check "says what it wrote" grep -q "wrote $d/synczelcora.ini" <<<"$out"
sqlite3 "$d/synczelcora.db" "insert into arquivos values ('api/docs/cte/upload', 'ABC')"
printf 'Url=http://127.0.0.1:1/\n' >>"$d/synczelcora.ini"
before="$(sha1sum "$d/synczelcora.ini" "$d/synczelcora.db")"
out="$("$d/synczelcora" --write-defaults 2>&1)"; status=$?
check "second run succeeds" test "$status" = 0
check "second run changes nothing" test "$before" = "$(sha1sum "$d/synczelcora.ini" "$d/synczelcora.db")"
check "says it kept them" grep -q "keeping the existing settings file" <<<"$out"
check "no stray files" test "$(ls -A "$d" | sort | tr '\n' ' ')" = "synczelcora synczelcora.db synczelcora.ini "

# 2. For another program: named after it (only the last dot counts); a
#    register path from the settings file, below a folder not there yet.
d="$work/other.d"; mkdir "$d"
"$program" --write-defaults="$d/agent.bin" >/dev/null 2>&1
check "settings named after the program named" cmp -s "$expected" "$d/agent.ini"
d="$work/sub"; mkdir "$d"
printf '[banco]\ndriverid = "sqlite"\nDATABASE=dados/reg.db\n' >"$d/synczelcora.ini"
"$program" --write-defaults="$d/synczelcora" >/dev/null 2>&1
check "register made where the settings say" test "$(table_of "$d/dados/reg.db")" = "$table"

# 3. Refusals: a folder that is not there, a mode with another mode, a
#    dangling link where the settings file goes, a register of someone else's.
if "$program" --write-defaults="$work/none/synczelcora" >/dev/null 2>"$work/err"; then
  fail "a missing folder reported success"
fi
check "a missing folder is named" grep -q "$work/none does not exist" "$work/err"
check "nothing made for a missing folder" test ! -e "$work/none"
"$program" --write-defaults --once >/dev/null 2>&1; status=$?
check "--write-defaults with --once is a usage error (status $status)" test "$status" = 2
d="$work/link"; mkdir "$d"; ln -s "$d/elsewhere.ini" "$d/synczelcora.ini"
if "$program" --write-defaults="$d/synczelcora" >/dev/null 2>&1; then fail "a dangling settings link reported success"; fi
check "nothing written through the link" test ! -e "$d/elsewhere.ini"
check "no register beside a dangling link" test ! -e "$d/synczelcora.db"
d="$work/foreign"; mkdir "$d"
sqlite3 "$d/synczelcora.db" "create table outra (x int); insert into outra values (7)"
before="$(sha1sum "$d/synczelcora.db")"
"$program" --write-defaults="$d/synczelcora" >/dev/null 2>"$work/err"; status=$?
check "a foreign register is no failure (status $status)" test "$status" = 0
check "a foreign register is kept" test "$before" = "$(sha1sum "$d/synczelcora.db")"
check "a foreign register is warned about" grep -q "no readable table arquivos" "$work/err"

# 4. The Windows programs under Wine write the same.
if [ $# -ge 3 ]; then
  build="$2"; wine="$3"
  export WINEPREFIX="${WINEPREFIX:-$(cd "$build" && pwd)/wine}" WINEDEBUG=-all DISPLAY=
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  for name in synczelcora.exe synczelcora.com; do
    d="$work/win-$name"; mkdir "$d"; cp "$build/$name" "$d/"
    "$wine" "$d/$name" --write-defaults >/dev/null 2>&1; status=$?
    check "$name: succeeds (status $status)" test "$status" = 0
    check "$name: the same settings file, named synczelcora.ini" cmp -s "$expected" "$d/synczelcora.ini"
    check "$name: register has the table" test "$(table_of "$d/synczelcora.db" 2>/dev/null)" = "$table"
  done
fi

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all checks passed"
