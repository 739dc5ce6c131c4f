#!/usr/bin/env bash
# scripts/first-run-defaults: creates the settings file and the register when
# they are missing and never changes either when it exists.
#   first_run_defaults_test.sh <path of scripts/first-run-defaults>
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; "$@" || fail "$what"; }
table_of() { sqlite3 "$1" "select sql from sqlite_master where name = 'arquivos'"; }
ini_value() { sed -n "s/^$2=//p" "$1" | head -n1; }

# 1. Nothing there: both files are created, and a second run changes nothing.
d="$work/fresh"; mkdir "$d"
"$script" "$d/synczelcora" >/dev/null
check "settings file created" test -f "$d/synczelcora.ini"
check "DRIVERID is SQLite" test "$(ini_value "$d/synczelcora.ini" DRIVERID)" = SQLite
check "DATABASE is beside the program" test "$(ini_value "$d/synczelcora.ini" DATABASE)" = synczelcora.db
check "Url is empty" test "$(grep -c '^Url=$' "$d/synczelcora.ini")" = 1
check "start at login off" test "$(ini_value "$d/synczelcora.ini" inciarwindows)" = 0
for key in nfenfce_upload_xml_1 nfenfce_upload_xml_2 cte_upload_xml mdfe_upload_xml \
  events_upload_nfenfce_xml_1 events_upload_nfenfce_xml_2 events_upload_cte_xml_1 \
  events_upload_cte_xml_2 events_upload_cte_xml_3 inutilization_upload_nfenfce_xml_1 \
  inutilization_upload_nfenfce_xml_2 inutilization_upload_cte_xml nfe_upload_xml_1; do
  check "empty folder key $key" test "$(grep -c "^$key=\$" "$d/synczelcora.ini")" = 1
done
check "register has the table" test "$(table_of "$d/synczelcora.db")" = "CREATE TABLE arquivos (path text, hash text)"
sqlite3 "$d/synczelcora.db" "insert into arquivos values ('api/docs/cte/upload', 'ABC')"
before="$(sha1sum "$d/synczelcora.ini" "$d/synczelcora.db")"
"$script" "$d/synczelcora" >/dev/null
check "second run changes nothing" test "$before" = "$(sha1sum "$d/synczelcora.ini" "$d/synczelcora.db")"
check "no temporary files left" test "$(ls -A "$d" | sort | tr '\n' ' ')" = "synczelcora.db synczelcora.ini "
# Both hold what only their users may read (the settings the register's
# password): the owner's alone, or the group's too in a folder it shares.
check "settings file private" test "$(stat -c %a "$d/synczelcora.ini")" = 600
check "register private" test "$(stat -c %a "$d/synczelcora.db")" = 600
d="$work/group"; mkdir "$d"; chmod 2775 "$d"
(umask 000; "$script" "$d/synczelcora" >/dev/null)
check "settings file of the group folder" test "$(stat -c %a "$d/synczelcora.ini")" = 660
check "register of the group folder" test "$(stat -c %a "$d/synczelcora.db")" = 660

# 2. A settings file of the user's: kept byte for byte; the register it names
#    (relative to the program's folder, under a folder not yet there) is made.
d="$work/userini"; mkdir "$d"
printf '\xef\xbb\xbf[DATA]\r\ncte_upload_xml=/srv/xml\r\n[banco]\r\n  database = "dados/reg.db" \r\nDriverID=sqlite\r\n' >"$d/synczelcora.ini"
before="$(sha1sum "$d/synczelcora.ini")"
"$script" "$d/synczelcora" >/dev/null
check "user settings kept" test "$before" = "$(sha1sum "$d/synczelcora.ini")"
check "register made where the settings say" test "$(table_of "$d/dados/reg.db")" = "CREATE TABLE arquivos (path text, hash text)"
check "no default register beside" test ! -e "$d/synczelcora.db"

# 3. A register with rows and no settings file: the register is untouched.
d="$work/userdb"; mkdir "$d"
sqlite3 "$d/synczelcora.db" "create table arquivos (path text, hash text, extra int); insert into arquivos values ('r', 'H', 1)"
before="$(sha1sum "$d/synczelcora.db")"
"$script" "$d/synczelcora" >/dev/null
check "settings file created beside a kept register" test -f "$d/synczelcora.ini"
check "existing register kept" test "$before" = "$(sha1sum "$d/synczelcora.db")"

# 4. An existing register without the table and with other data: left alone.
d="$work/otherdb"; mkdir "$d"
sqlite3 "$d/synczelcora.db" "create table outra (x int); insert into outra values (7)"
before="$(sha1sum "$d/synczelcora.db")"
"$script" "$d/synczelcora" >/dev/null 2>&1
check "foreign register kept" test "$before" = "$(sha1sum "$d/synczelcora.db")"

# 5. An empty register file (0 bytes) gets the table: it held nothing.
d="$work/emptydb"; mkdir "$d"; : >"$d/synczelcora.db"
"$script" "$d/synczelcora" >/dev/null
check "empty register gets the table" test "$(table_of "$d/synczelcora.db")" = "CREATE TABLE arquivos (path text, hash text)"

# 6. Another driver: no SQLite file is invented.
d="$work/mysql"; mkdir "$d"
printf '[BANCO]\nDRIVERID=MySQL\nDATABASE=zelcora\n' >"$d/synczelcora.ini"
"$script" "$d/synczelcora" >/dev/null
check "no register for another driver" test ! -e "$d/zelcora"

# 7. The settings file is named after the program: only the last dot counts.
d="$work/ext.d"; mkdir "$d"
"$script" "$d/synczelcora.bin" >/dev/null
check "settings named after the program" test -f "$d/synczelcora.ini"
"$script" "$d/noext" >/dev/null
check "name without extension" test -f "$d/noext.ini"

# 8. Something in the way (a folder where the settings file goes): a clear
#    error, and no register is made from guesses.
d="$work/blocked"; mkdir -p "$d/synczelcora.ini"
if "$script" "$d/synczelcora" >/dev/null 2>&1; then fail "blocked settings file reported success"; fi
check "no register when the settings file is unusable" test ! -e "$d/synczelcora.db"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all checks passed"
