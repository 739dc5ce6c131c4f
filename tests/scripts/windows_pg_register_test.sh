#!/usr/bin/env bash
# The Windows program under Wine and the Linux program as two machines of one
# office: each in a folder of its own (program, settings file, LOG), both
# watching the same document folders, both recording in one register on a
# throw-away PostgreSQL server on 127.0.0.1 and delivering to one demo
# portal. They run --once at the same time, round after round, while
# documents keep arriving. Every document must reach the portal exactly once
# across both and have exactly one register row; both must deliver some.
#
# The server takes connections over TLS only (hostssl, SCRAM-SHA-256) and
# both programs demand a verified server (PGSSLMODE=verify-full with the
# server's certificate as the root): the Windows program's libpq and its
# OpenSSL must do TLS and SCRAM for anything to be delivered.
# Also: the Windows programs import no DLL but Windows' own (libpq, OpenSSL
# and the rest are linked in).
#
#   windows_pg_register_test.sh <Windows build folder> <wine> <Linux build folder>
#
# Needs PostgreSQL 15's server programs (scripts/install-deps); as root the
# server runs as nobody, as the pg tests do.
set -uo pipefail
build="$1"
wine="$2"
linux_build="$3"
com="$build/synczelcora.com"
program="$linux_build/synczelcora"
portal="$linux_build/tools/demo_portal"
pgbin=/usr/lib/postgresql/15/bin
for f in "$com" "$build/synczelcora.exe" "$program" "$portal"; do
  [ -f "$f" ] || { echo "FAIL: $f is missing; scripts/test --windows builds it" >&2; exit 1; }
done
for f in initdb postgres psql; do
  [ -x "$pgbin/$f" ] || { echo "FAIL: no $pgbin/$f; scripts/install-deps" >&2; exit 1; }
done
for tool in openssl python3 x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "FAIL: no $tool; scripts/install-deps --windows" >&2; exit 1; }
done
. "$(dirname "$0")/wine_test_lib.sh"
wine_test_setup "$build" "$wine"

# --- only Windows' own DLLs ----------------------------------------------------
# Each imported DLL must be one the Windows prefix's system32 holds.
system32="$WINEPREFIX/drive_c/windows/system32"
[ -d "$system32" ] || { echo "FAIL: no Wine prefix at $WINEPREFIX (scripts/test --windows makes it)" >&2; exit 1; }
for exe in "$build/synczelcora.exe" "$com"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
  [ -n "$dlls" ] || fail "$(basename "$exe"): no DLL Name lines in objdump's output"
  while read -r dll; do
    [ -n "$(find "$system32" -maxdepth 1 -iname "$dll" -print -quit)" ] ||
      fail "$(basename "$exe") imports $dll, which is not one of Windows' own DLLs"
  done <<<"$dlls"
done

# --- the server ------------------------------------------------------------------
# Its folder outside $work (which only root may enter): the server runs as
# nobody when the test runs as root.
pgdir="$(mktemp -d)"
as_server() {
  if [ "$(id -u)" = 0 ]; then (cd "$pgdir" && runuser -u nobody -- "$@"); else (cd "$pgdir" && "$@"); fi
}
stop_server() {
  [ -f "$pgdir/data/postmaster.pid" ] && as_server "$pgbin/pg_ctl" -D "$pgdir/data" -m immediate stop >/dev/null 2>&1
  rm -rf "$pgdir"
}
trap 'stop_server; wine_test_cleanup' EXIT
[ "$(id -u)" = 0 ] && chown nobody: "$pgdir"
chmod 700 "$pgdir"
pgport="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
role=agent
password='Senha-Do-Agente-w1n'
echo superuser-secret >"$pgdir/pwfile"
# The server's certificate for 127.0.0.1, which is also the agents' root.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$pgdir/server.key" -out "$pgdir/server.crt" >/dev/null 2>&1 ||
  { echo "FAIL: openssl could not make the server's certificate" >&2; exit 1; }
chmod 600 "$pgdir/server.key" "$pgdir/pwfile"
[ "$(id -u)" = 0 ] && chown nobody: "$pgdir/server.key" "$pgdir/server.crt" "$pgdir/pwfile"
as_server "$pgbin/initdb" -D "$pgdir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
  --pwfile="$pgdir/pwfile" -E UTF8 --no-locale --no-sync >"$work/initdb.log" 2>&1 ||
  { echo "FAIL: initdb: $(tail -5 "$work/initdb.log")" >&2; exit 1; }
# Over TCP only with TLS, and only the agents' role.
printf 'local all postgres trust\nhostssl all %s 127.0.0.1/32 scram-sha-256\n' "$role" >"$work/pg_hba.conf"
cp "$work/pg_hba.conf" "$pgdir/data/pg_hba.conf"
[ "$(id -u)" = 0 ] && chown nobody: "$pgdir/data/pg_hba.conf"
server_options="-p $pgport -k $pgdir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
server_options+=" -c ssl=on -c ssl_cert_file=$pgdir/server.crt -c ssl_key_file=$pgdir/server.key"
as_server "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 start -o "$server_options" >/dev/null 2>&1 ||
  { echo "FAIL: the PostgreSQL server did not start: $(tail -5 "$pgdir/server.log" 2>/dev/null)" >&2; exit 1; }
sql() { "$pgbin/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$pgdir" -p "$pgport" -U postgres "$@"; }
sql -d postgres -c "create role $role login password '$password'" -c "create database register" &&
  sql -d register -c "create table arquivos (path text, hash text)" -c "grant select, insert on arquivos to $role" ||
  { echo "FAIL: could not prepare the register" >&2; exit 1; }
# No unique index: only the agents' per-document hold keeps them apart, so a
# second row would show.

# --- the two machines ------------------------------------------------------------
share="$work/share"
mkdir -p "$share/NFe" "$share/NFCe" "$share/CTe"
start_portal shared
settings() {  # settings <folder prefix> <path separator>
  printf '[DATA]\nnfenfce_upload_xml_1=%s\nnfenfce_upload_xml_2=%s\ncte_upload_xml=%s\n\n' \
    "$1${share//\//$2}$2NFe" "$1${share//\//$2}$2NFCe" "$1${share//\//$2}$2CTe"
  printf '[WEBSERVICE]\nUrl=http://127.0.0.1:%s/\n\n[config]\ninciarwindows=0\n\n' "$port"
  printf '[BANCO]\nDRIVERID=PG\nSERVER=127.0.0.1\nPORT=%s\nDATABASE=register\nUSER=%s\nPASSWORD=%s\n' \
    "$pgport" "$role" "$password"
}
mkdir -p "$work/linux" "$work/windows" "$work/runtime" "$work/config"
chmod 700 "$work/runtime"
cp "$program" "$work/linux/synczelcora"
cp "$com" "$work/windows/synczelcora.com"
settings "" / >"$work/linux/synczelcora.ini"
settings "Z:" '\' | sed 's/$/\r/' >"$work/windows/synczelcora.ini"
export PGSSLMODE=verify-full

run() {  # run <side> <round>; the status goes to <side>.<round>.status
  local side="$1" n="$2" status=0
  if [ "$side" = linux ]; then
    (cd "$work/linux" && PGSSLROOTCERT="$pgdir/server.crt" XDG_CONFIG_HOME="$work/config" \
       XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen ./synczelcora --once) \
      >"$work/linux.$n.out" 2>&1 || status=$?
  else
    (cd "$work/windows" && PGSSLROOTCERT="Z:${pgdir//\//\\}\\server.crt" "$wine" synczelcora.com --once) \
      >"$work/windows.$n.out" 2>&1 || status=$?
  fi
  echo "$status" >"$work/$side.$n.status"
}

# --- documents keep arriving ---------------------------------------------------------
# $documents of them, a few each tenth of a second, however fast the rounds
# go. Each appears at once, by rename, in one of four subfolders; every
# third is a CT-e; every fifth NF-e is also put, with the same bytes, in the
# NFC-e folder (same route: one delivery).
documents=60
writer() {
  local n=0 folder name
  while [ "$n" -lt "$documents" ]; do
    name="doc$n.xml"
    if [ $((n % 3)) = 2 ]; then folder="$share/CTe"; else folder="$share/NFe"; fi
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<nfeProc><NFe><infNFe Id="Doc%s"><obs>documento %s</obs></infNFe></NFe></nfeProc>\n' \
      "$n" "$n" >"$folder/.$name.part"
    mkdir -p "$folder/$((n % 4))"
    if [ "$folder" = "$share/NFe" ] && [ $((n % 5)) = 0 ]; then
      mkdir -p "$share/NFCe/$((n % 4))"
      cp "$folder/.$name.part" "$share/NFCe/.$name.part"
      mv "$share/NFCe/.$name.part" "$share/NFCe/$((n % 4))/$name"
    fi
    mv "$folder/.$name.part" "$folder/$((n % 4))/$name"
    n=$((n + 1))
    [ $((n % 3)) = 0 ] && sleep 0.1
  done
}
writer &
writer_pid=$!
pids+=("$writer_pid")

# Rounds while documents arrive (at least 4), then 2 more that find them all.
round=0
drain=-1
start=$SECONDS
while [ "$drain" -lt 2 ]; do
  if [ "$drain" -ge 0 ]; then
    drain=$((drain + 1))
  elif [ "$round" -ge 4 ] && ! kill -0 "$writer_pid" 2>/dev/null; then
    wait "$writer_pid"
    drain=1
  fi
  run linux "$round" &
  a=$!
  run windows "$round" &
  b=$!
  wait "$a" "$b"
  for side in linux windows; do
    [ "$(cat "$work/$side.$round.status")" = 0 ] ||
      fail "$side round $round: status $(cat "$work/$side.$round.status"): $(tr -d '\r' <"$work/$side.$round.out" |
        { grep -m1 'Ocorreu um erro' || tail -5 "$work/$side.$round.out"; })"
  done
  round=$((round + 1))
done
echo "$round rounds: $((SECONDS - start)) s"

# --- the ledger --------------------------------------------------------------------
# What should have arrived: each document's route and SHA-1, once.
(cd "$share" && find . -name '*.xml' -print0 | xargs -0 sha1sum) |
  awk '{ route = ($2 ~ /^\.\/CTe\//) ? "api/docs/cte/upload" : "api/docs/nfenfce/upload"; print route "|" toupper($1) }' |
  LC_ALL=C sort -u >"$work/expected"
# What the portal kept (a second upload of a name is kept beside the first),
# and the register's rows: each must be the expected list exactly, no line twice.
(cd "$work/portal-shared" && find . -type f ! -name '.*' -print0 | xargs -0 -r sha1sum) |
  awk '{ path = $2; sub(/^\.\//, "", path); sub(/\/[^\/]*$/, "", path); print path "|" toupper($1) }' |
  LC_ALL=C sort >"$work/received"
sql -d register -F '|' -c "select path, hash from arquivos" | LC_ALL=C sort >"$work/rows"
[ "$(wc -l <"$work/expected")" = "$documents" ] ||
  fail "$(wc -l <"$work/expected") different documents in the folders, $documents written"
for ledger in received rows; do
  cmp -s "$work/expected" "$work/$ledger" || {
    fail "$ledger is not every document once (< expected, > $ledger):"
    diff "$work/expected" "$work/$ledger" | head -20 >&2
  }
done
# Both machines delivered; both reached the server over TLS (there is no
# other way in), so the Windows program's deliveries show its TLS works.
for side in linux windows; do
  sent=$(cat "$work/$side/LOG"/*.txt 2>/dev/null | grep -c ' ENVIADO\.' || true)
  [ "$sent" -gt 0 ] || fail "the $side program delivered nothing: $(tr -d '\r' <"$work/$side.0.out" | tail -5)"
  echo "$side delivered $sent"
done
echo "$documents documents"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; server log:" >&2
  tail -n 20 "$pgdir/server.log" >&2
  exit 1
fi
echo "all checks passed"
