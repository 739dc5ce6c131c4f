#!/usr/bin/env bash
# The Windows program's two builds: synczelcora.exe must be linked for the
# GUI subsystem (no console opens for the window) and synczelcora.com for
# the console subsystem (shells wait for it). Under Wine both must answer
# alike: --version and --help (text and status), an unknown option (status
# 2), and a --once run, each in a folder of its own with its own demo portal
# on the same documents: same exit status, same screen and LOG lines, same
# register rows, the same document received. The .com must read
# synczelcora.ini (not "synczelcora.com.ini") and keep LOG and the register
# beside it.
#
#   windows_console_twin_test.sh <Windows build folder> <wine> <Linux build folder>
#
# The Linux build folder holds the demo portal (tools/demo_portal).
set -uo pipefail
build="$1"
wine="$2"
portal="$3/tools/demo_portal"
exe="$build/synczelcora.exe"
com="$build/synczelcora.com"
for f in "$exe" "$com" "$portal"; do
  [ -f "$f" ] || { echo "FAIL: $f is missing; scripts/test --windows builds it" >&2; exit 1; }
done
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || { echo "FAIL: no $objdump; scripts/install-deps --windows" >&2; exit 1; }
. "$(dirname "$0")/wine_test_lib.sh"
wine_test_setup "$build" "$wine"

# --- the subsystem each is linked for -----------------------------------------
subsystem() { "$objdump" -p "$1" | sed -n 's/^Subsystem[[:space:]]*[0-9a-fA-F]*[[:space:]]*//p'; }
[ "$(subsystem "$exe")" = "(Windows GUI)" ] || fail "synczelcora.exe is linked for \"$(subsystem "$exe")\", not the GUI subsystem"
[ "$(subsystem "$com")" = "(Windows CUI)" ] || fail "synczelcora.com is linked for \"$(subsystem "$com")\", not the console subsystem"

# --- answers without a run ----------------------------------------------------
answer() {  # answer <program> <argument>: status, then standard output and error
  local out status=0
  out="$("$wine" "$1" "$2" 2>&1)" || status=$?
  printf 'status %s\n%s\n' "$status" "$(tr -d '\r' <<<"$out")"
}
for case in "--version:0" "--help:0" "--nada:2"; do
  arg="${case%%:*}" status="${case##*:}"
  answer "$exe" "$arg" >"$work/exe.answer"
  answer "$com" "$arg" >"$work/com.answer"
  cmp -s "$work/exe.answer" "$work/com.answer" ||
    { fail "$arg: the two answer differently (< .exe, > .com)"; diff "$work/exe.answer" "$work/com.answer" >&2; }
  [ "$(head -n1 "$work/com.answer")" = "status $status" ] || fail "$arg: $(head -n1 "$work/com.answer"), expected status $status"
done
grep -qx 'synczelcora [0-9][0-9.]*' <(answer "$com" --version) || fail "--version does not print the version: $(answer "$com" --version)"

# --- one --once run each ------------------------------------------------------
x="$work/xml"
mkdir -p "$x/enviadas"
cat >"$x/enviadas/nfe-1001.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<nfeProc versao="4.00" xmlns="http://www.portalfiscal.inf.br/nfe"><NFe><infNFe Id="NFe1001"><obs>venda</obs></infNFe></NFe></nfeProc>
EOF
printf '<?xml version="1.0"?>\n<nfeProc><NFe>incompleto\n' >"$x/enviadas/nfe-quebrada.xml"
for side in exe com; do
  mkdir -p "$work/$side"
  # Both files beside each other, as installed; each side runs its own.
  cp "$exe" "$com" "$work/$side/"
  start_portal "$side"
  # The second folder is configured but missing: the run ends with status 1.
  printf '[DATA]\r\nnfenfce_upload_xml_1=Z:%s\r\ncte_upload_xml=Z:%s\r\n[WEBSERVICE]\r\nUrl=http://127.0.0.1:%s/\r\n[BANCO]\r\nDRIVERID=SQLite\r\nDATABASE=synczelcora.db\r\n' \
    "${x//\//\\}\\enviadas" "${x//\//\\}\\faltando" "$port" >"$work/$side/synczelcora.ini"
  sqlite3 "$work/$side/synczelcora.db" 'create table arquivos (path text, hash text)'
done
sleep 2.1  # documents older than the fingerprint cache's 2 s, for both runs alike
for side in exe com; do
  status=0
  (cd "$work" && "$wine" "$work/$side/synczelcora.$side" --once >"$work/$side.out" 2>"$work/$side.err") || status=$?
  echo "$status" >"$work/$side.status"
done
[ "$(cat "$work/com.status")" = 1 ] || fail "the .com's --once ended with status $(cat "$work/com.status"), expected 1 (a missing folder): $(cat "$work/com.err")"
[ "$(cat "$work/exe.status")" = "$(cat "$work/com.status")" ] ||
  fail "--once: the .exe ended with status $(cat "$work/exe.status"), the .com with $(cat "$work/com.status")"
screen() { tr -d '\r' <"$work/$1.out" | sed -E 's#^[0-9/.-]+ - [0-9:]+( [AP]M)? - ##' | sed "s|$work/$1/|<programa>/|g"; }
log() { cat "$work/$1/LOG"/*.txt 2>/dev/null | sed -E 's|^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}-||' | sed "s|$work/$1/|<programa>/|g"; }
received() { (cd "$work/portal-$1" && find . -type f ! -name '.*' | LC_ALL=C sort); }
register() { sqlite3 "$work/$1/synczelcora.db" 'select path, hash from arquivos order by path'; }
for what in screen log received register; do
  "$what" exe >"$work/exe.$what"
  "$what" com >"$work/com.$what"
  cmp -s "$work/exe.$what" "$work/com.$what" ||
    { fail "--once: $what differs (< .exe, > .com)"; diff "$work/exe.$what" "$work/com.$what" >&2; }
done
# Found beside the .com: its settings (the portal got the document), its
# register (the row) and its LOG; nothing named after "synczelcora.com".
[ "$(received com)" = "./api/docs/nfenfce/upload/enviadas_nfe-1001.xml" ] ||
  fail "the .com's portal received: $(received com | tr '\n' ' ')"
[ "$(register com | wc -l)" = 1 ] || fail "the .com's register holds $(register com | wc -l) rows, expected 1"
grep -q "nfe-1001.xml ENVIADO." "$work/com.log" || fail "the .com's LOG lacks the delivery: $(cat "$work/com.log")"
grep -q "Enviados: 1 · " "$work/com.screen" || fail "the .com's screen lacks the summary: $(cat "$work/com.screen")"
leftover="$(cd "$work/com" && ls -A | grep -i 'synczelcora\.com\.')"
[ -z "$leftover" ] || fail "files named after the .com: $leftover"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
