#!/usr/bin/env bash
# tools/demo_portal: stores what it receives under its folder, whatever file
# name the client sends, never overwrites an earlier document, and answers
# {"msg":"100"} only for an upload it kept.
#   demo_portal_test.sh <path of the demo_portal program>
set -euo pipefail
portal="$1"
work="$(mktemp -d)"
pid=""
cleanup() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/outer"
"$portal" --port 0 --dir "$work/outer/received" --port-file "$work/port" >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { cat "$work/out.txt" >&2; echo "FAIL: portal did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$work/port")"

# post <route> <filename as sent> <content>: prints the answer body
post() {
  printf '%s' "$3" >"$work/doc.xml"
  curl -sS --max-time 10 -F key=KestrelMX -F "file=@$work/doc.xml;filename=$2" "$base/$1"
}

# Every hostile name lands inside the route's folder with its content intact.
# (six ".." or the absolute path would reach $work, where the check below looks)
names=("../../../../../../escape1.xml" "$work/escape2.xml" '..\..\..\..\..\..\escape3.xml' ".." "NFe/2024/doc.xml" "....//...//x.xml" ".hidden.xml")
i=0
for name in "${names[@]}"; do
  i=$((i + 1))
  answer="$(post api/docs/nfenfce/upload "$name" "<doc n=\"$i\"/>")"
  [ "$answer" = '{"msg":"100"}' ] || fail "answer for \"$name\": $answer"
done
# Same name twice: both documents are kept.
post api/docs/cte/upload "CTe/a.xml" "<cte n=\"1\"/>" >/dev/null
post api/docs/cte/upload "CTe/a.xml" "<cte n=\"2\"/>" >/dev/null

kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""

outside="$(cd "$work" && find . -path ./outer/received -prune -o -type f -print | grep -v -E '^\./(port|out\.txt|doc\.xml)$' || true)"
[ -z "$outside" ] || fail "files outside the portal's folder: $outside"
[ "$(ls -A "$work/outer")" = "received" ] || fail "portal wrote beside its folder: $(ls -A "$work/outer")"
stored="$work/outer/received/api/docs/nfenfce/upload"
[ "$(find "$stored" -type f | wc -l)" -eq "${#names[@]}" ] || fail "expected ${#names[@]} files in $stored: $(ls -A "$stored")"
for n in $(seq "${#names[@]}"); do
  grep -rlq --fixed-strings "<doc n=\"$n\"/>" "$stored" || fail "content of document $n not kept"
done
[ -f "$stored/NFe_2024_doc.xml" ] || fail "NFe/2024/doc.xml not stored as NFe_2024_doc.xml"
if find "$work/outer/received" -name '.*' | grep -q .; then fail "hidden or temporary files left"; fi
cte="$work/outer/received/api/docs/cte/upload"
[ "$(cat "$cte/CTe_a.xml")" = '<cte n="1"/>' ] || fail "first CTe_a.xml overwritten"
[ "$(cat "$cte/CTe_a-2.xml")" = '<cte n="2"/>' ] || fail "second CTe_a.xml not kept as CTe_a-2.xml"
[ "$(grep -c ' bytes  key=KestrelMX  -> ' "$work/out.txt")" -eq $((${#names[@]} + 2)) ] || fail "one printed line per document expected"

# A route with ".." or without a file part is refused and stores nothing.
"$portal" --port 0 --dir "$work/outer/received2" --port-file "$work/port2" >"$work/out2.txt" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s "$work/port2" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port2")"
printf '<x/>' >"$work/doc.xml"
code="$(curl -s -o /dev/null -w '%{http_code}' --path-as-is -F key=K -F "file=@$work/doc.xml" "$base/api/docs/../../upload")"
[ "$code" = 404 ] || fail "route with .. answered $code"
code="$(curl -s -o /dev/null -w '%{http_code}' -F key=K "$base/api/docs/cte/upload")"
[ "$code" = 400 ] || fail "upload without a file part answered $code"
[ -z "$(find "$work/outer/received2" -type f)" ] || fail "refused uploads stored something"

# A second, different document with an access key already held on the route
# is turned down and not stored; the same document again, or the same key on
# another route, is taken.
base="http://127.0.0.1:$(cat "$work/port2")"
answer="$(post api/docs/nfenfce/upload "NFe/1002.xml" '<nfe><infNFe Id="NFe123">Mercado</infNFe></nfe>')"
[ "$answer" = '{"msg":"100"}' ] || fail "first document with key NFe123: $answer"
answer="$(post api/docs/nfenfce/upload "NFe/1002-b.xml" '<nfe><infNFe Id="NFe123">Oficina</infNFe></nfe>')"
[ "$answer" = '{"msg":"Chave de acesso duplicada"}' ] || fail "second document with key NFe123: $answer"
answer="$(post api/docs/nfenfce/upload "NFe/1002-c.xml" '<nfe><infNFe Id="NFe123">Mercado</infNFe></nfe>')"
[ "$answer" = '{"msg":"100"}' ] || fail "same document again: $answer"
answer="$(post api/docs/nfe/upload "NFe/1002-b.xml" '<nfe><infNFe Id="NFe123">Oficina</infNFe></nfe>')"
[ "$answer" = '{"msg":"100"}' ] || fail "same key on another route: $answer"
[ ! -e "$work/outer/received2/api/docs/nfenfce/upload/NFe_1002-b.xml" ] || fail "refused document stored"
grep -q 'NFe/1002-b.xml  RECUSADO: chave de acesso duplicada (NFe123)' "$work/out2.txt" || fail "refusal not printed"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all checks passed"
