#!/usr/bin/env bash
# The Windows program under Wine and the Linux program, each given the same
# folders of documents, each in a folder of its own (program, settings file,
# register, LOG) and each delivering to a demo portal of its own on
# 127.0.0.1: both runs must end alike. Compared: what each portal received
# (routes, file names, bytes), the register rows, the exit status, the LOG
# lines and the screen lines (without their date and time, paths written the
# Linux way). Then a second run of each sends nothing again.
#
#   windows_parity_test.sh <synczelcora.com> <wine> <Linux build folder>
#
# The Windows program is the console one, synczelcora.com, as a shell or a
# scheduled task runs it (synczelcora.exe, its GUI-subsystem twin, answers
# alike: windows_console_twin_test.sh).
# The Linux build folder holds the Linux program (synczelcora) and the demo
# portal (tools/demo_portal); scripts/test --windows builds both before it
# runs the Windows tests.
set -uo pipefail
exe="$1"
wine="$2"
linux_build="$3"
program="$linux_build/synczelcora"
portal="$linux_build/tools/demo_portal"
for f in "$exe" "$program" "$portal"; do
  [ -x "$f" ] || { echo "FAIL: $f is missing; scripts/test --windows builds it (scripts/build default)" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "FAIL: no sqlite3; scripts/install-deps" >&2; exit 1; }
. "$(dirname "$0")/wine_test_lib.sh"
wine_test_setup "$(dirname "$exe")" "$wine"

# --- one corpus, read by both programs --------------------------------------
x="$work/xml"
doc() {  # doc <file> <access key> <text>
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<nfeProc versao="4.00" xmlns="http://www.portalfiscal.inf.br/nfe">
  <NFe><infNFe versao="4.00" Id="$2"><emit><xNome>Padaria Demonstração Ltda</xNome></emit><obs>$3</obs></infNFe></NFe>
</nfeProc>
EOF
}
doc "$x/NFe/enviadas/nfe-1001.xml" NFe1001 "venda"
doc "$x/NFe/enviadas/2026/12/nfe-1002.xml" NFe1002 "venda, pasta aninhada"
printf '<?xml version="1.0" encoding="ISO-8859-1"?>\n<nfeProc><NFe><infNFe Id="NFe1003"><xNome>Demonstra\347\343o</xNome></infNFe></NFe></nfeProc>\n' \
  >"$x/NFe/enviadas/nfe-1003-latin1.xml"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<nfeProc><NFe><infNFe>incompleto\n' >"$x/NFe/enviadas/nfe-quebrada.xml"
echo "não é um documento" >"$x/NFe/enviadas/leia-me.txt"
doc "$x/NFe/enviadas/.rascunho.xml" NFe1009 "oculto: não é lido"
doc "$x/NFCe/enviadas/nfce-3001.xml" NFCe3001 "consumidor"
# Same access key as nfe-1002, other content, on the same route in the next
# folder: the demo portal turns it down, at every run.
doc "$x/NFCe/enviadas/reemitida/nfe-1002-reemitida.xml" NFe1002 "reemitida"
doc "$x/CTe/enviadas/cte-501.xml" CTe501 "transporte"
# Non-ASCII names: the configured folder, a subfolder and the file (with a blank).
doc "$x/Notas Fiscais/manifestação/março/mdfe-81 ção.xml" MDFe81 "manifesto"
doc "$x/NFe/cancelamentos/cancelamento-1001.xml" Ev1001 "cancelamento"
# The same bytes again on the same route (a later folder): already delivered.
mkdir -p "$x/NFCe/cancelamentos/copia"
cp "$x/NFe/cancelamentos/cancelamento-1001.xml" "$x/NFCe/cancelamentos/copia/"
mkdir -p "$x/CTe/cancelamentos" "$x/CTe/inutilizacao"   # configured, empty
doc "$x/CTe/cartas-correcao/cce-501.xml" CCe501 "correção"
doc "$x/NFe/inutilizacao/inutilizacao-1010-1019.xml" Inut1010 "inutilização"
doc "$x/NFe/compras/compra-7001.xml" Compra7001 "compra"
# The same bytes as nfe-1001 on another route: delivered there too.
cp "$x/NFe/enviadas/nfe-1001.xml" "$x/NFe/compras/nfe-1001-copia.xml"
# Configured but missing: $x/CTe/eventos. Not configured: the second
# inutilization folder.
folders=(
  nfenfce_upload_xml_1="$x/NFe/enviadas"
  nfenfce_upload_xml_2="$x/NFCe/enviadas"
  cte_upload_xml="$x/CTe/enviadas"
  mdfe_upload_xml="$x/Notas Fiscais/manifestação"
  events_upload_nfenfce_xml_1="$x/NFe/cancelamentos"
  events_upload_nfenfce_xml_2="$x/NFCe/cancelamentos"
  events_upload_cte_xml_1="$x/CTe/cancelamentos"
  events_upload_cte_xml_2="$x/CTe/cartas-correcao"
  events_upload_cte_xml_3="$x/CTe/eventos"
  inutilization_upload_nfenfce_xml_1="$x/NFe/inutilizacao"
  inutilization_upload_nfenfce_xml_2=
  inutilization_upload_cte_xml="$x/CTe/inutilizacao"
  nfe_upload_xml_1="$x/NFe/compras"
)

# --- two portals, two program folders ----------------------------------------
settings() {  # settings <port> <folder prefix> <path separator>
  echo "[DATA]"
  for f in "${folders[@]}"; do
    local key="${f%%=*}" value="${f#*=}"
    [ -z "$value" ] || value="$2${value//\//$3}"
    echo "$key=$value"
  done
  printf '\n[WEBSERVICE]\nUrl=http://127.0.0.1:%s/\n\n[config]\ninciarwindows=0\n\n' "$1"
  printf '[BANCO]\nDRIVERID=SQLite\nSERVER=\nPORT=\nDATABASE=synczelcora.db\nUSER=\nPASSWORD=\n'
}
mkdir -p "$work/linux" "$work/windows" "$work/runtime" "$work/config"
chmod 700 "$work/runtime"
cp "$program" "$work/linux/synczelcora"
windows_program="$work/windows/$(basename "$exe")"
cp "$exe" "$windows_program"
start_portal linux
settings "$port" "" / >"$work/linux/synczelcora.ini"
start_portal windows
# As a Windows user writes it: drive Z: (Wine's view of /), backslashes, CR LF.
settings "$port" "Z:" '\' | sed 's/$/\r/' >"$work/windows/synczelcora.ini"
for side in linux windows; do
  sqlite3 "$work/$side/synczelcora.db" 'create table arquivos (path text, hash text)'
done

run() {  # run <side> <run number>; the status goes to <side>.<n>.status
  local side="$1" n="$2" status=0
  if [ "$side" = linux ]; then
    (cd "$work/linux" && XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
       ./synczelcora --once) >"$work/linux.$n.out" 2>"$work/linux.$n.err" || status=$?
  else
    "$wine" "$windows_program" --once >"$work/windows.$n.out" 2>"$work/windows.$n.err" || status=$?
  fi
  echo "$status" >"$work/$side.$n.status"
  # Each run's LOG apart: two starts within one second would share a file.
  mv "$work/$side/LOG" "$work/$side.$n.LOG" 2>/dev/null || mkdir "$work/$side.$n.LOG"
}

# --- what is compared, made comparable ---------------------------------------
received() {  # received <side>: route/name and SHA-1 of each file the portal kept
  (cd "$work/portal-$1" 2>/dev/null && find . -type f ! -name '.*' -print0 | LC_ALL=C sort -z |
     xargs -0 -r sha1sum | sed 's|  \./| |')
}
register() { sqlite3 "$work/$1/synczelcora.db" 'select path, hash from arquivos order by path, hash'; }
# Paths the Linux way: the Windows program's are "Z:" + its settings'
# backslashed folders, below which it joins names with "/" (as the upload
# names show). The two program folders become one name.
paths() {
  sed -e 's|\\|/|g' -e "s|Z:$work/|$work/|g" -e "s|$work/linux/|<programa>/|g" -e "s|$work/windows/|<programa>/|g" \
      -e "s|$work/|<w>/|g"
}
# The documents of one folder are walked in the order the system lists them
# (Windows and Wine by name, Linux file systems in their own order) and with
# several uploads in flight their answers come in any order; the folders keep
# theirs. So lines are compared as the same set within each folder: the
# log's folder begins at its "PROCESSANDO :" line, the screen's ends at its
# "Processando Pasta:" or "Caminho Inválido" line.
by_folder_log() { awk '/-mensagem: PROCESSANDO :/ { s++ } { printf "%03d %s\n", s, $0 }' | LC_ALL=C sort; }
by_folder_screen() {
  awk '{ printf "%03d %s\n", s, $0 } /^(Processando Pasta|Caminho Inválido ou não Configurado): / { s++ }' | LC_ALL=C sort
}
# Log lines without "dd/mm/yyyy hh:nn:ss-". Both programs end lines with CR
# LF, so the CR stays in and is compared too.
log_of() { cat "$work/$1.$2.LOG"/*.txt 2>/dev/null | sed -E 's|^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}-||' | paths | by_folder_log; }
# Screen lines without "date - time - ": the system's short date and long
# time formats (Linux here "12/13/26 - 06:19:11", Windows "12/13/2026 -
# 6:19:11 AM"). The Windows console gets CR LF, Linux LF: the CR goes.
screen_of() {
  tr -d '\r' <"$work/$1.$2.out" | sed -E 's#^[0-9/.-]+ - [0-9:]+( [AP]M)? - ##' | paths | by_folder_screen
}
same() {  # same <what> <function> [argument]: its output for linux and for windows
  local what="$1" function="$2"; shift 2
  "$function" linux "$@" >"$work/cmp.linux" 2>&1
  "$function" windows "$@" >"$work/cmp.windows" 2>&1
  if ! cmp -s "$work/cmp.linux" "$work/cmp.windows"; then
    fail "$what differ (< Linux, > Windows):"
    diff "$work/cmp.linux" "$work/cmp.windows" | cat -v | sed 's/^/    /' >&2
  fi
}
expect_in() {  # expect_in <what> <file> <line fragment>...
  local what="$1" file="$2"; shift 2
  for fragment in "$@"; do
    grep -qF -- "$fragment" "$file" || fail "$what lacks: $fragment"
  done
}
status_of() { cat "$work/$1.$2.status"; }

# --- first run: everything new ------------------------------------------------
# The fingerprint cache leaves out files changed less than 2 s before they
# were read (their times could still change unseen); both first runs must
# find the documents old enough to be cached, whichever starts first.
sleep 2.1
start=$SECONDS
for side in linux windows; do run "$side" 1; done
echo "first runs: $((SECONDS - start)) s"
same "exit statuses of the first run" status_of 1
[ "$(status_of linux 1)" = 1 ] || fail "first run: status $(status_of linux 1), expected 1 (a refusal, a missing folder)"
same "documents received by the portals" received
same "register rows" register
same "LOG lines of the first run" log_of 1
same "screen lines of the first run" screen_of 1

# What both did is also what should be done: not only equal, but right.
expected_received=(
  api/docs/cte/upload/enviadas_cte-501.xml
  api/docs/eventos/cte/upload/cartas-correcao_cce-501.xml
  api/docs/eventos/nfenfce/upload/cancelamentos_cancelamento-1001.xml
  api/docs/inutilizacao/nfenfce/upload/inutilizacao_inutilizacao-1010-1019.xml
  "api/docs/mdfe/upload/manifestação_março_mdfe-81 ção.xml"
  api/docs/nfe/upload/compras_compra-7001.xml
  api/docs/nfe/upload/compras_nfe-1001-copia.xml
  api/docs/nfenfce/upload/enviadas_2026_12_nfe-1002.xml
  api/docs/nfenfce/upload/enviadas_nfce-3001.xml
  api/docs/nfenfce/upload/enviadas_nfe-1001.xml
  api/docs/nfenfce/upload/enviadas_nfe-1003-latin1.xml
)
printf '%s\n' "${expected_received[@]}" | LC_ALL=C sort >"$work/expected"
for side in linux windows; do
  received "$side" | cut -d' ' -f2- >"$work/got"
  cmp -s "$work/expected" "$work/got" || { fail "$side portal received:"; diff "$work/expected" "$work/got" >&2; }
  # Each received file is its document byte for byte, and its register row
  # is its route and its SHA-1.
  cmp -s "$work/portal-$side/api/docs/mdfe/upload/manifestação_março_mdfe-81 ção.xml" \
         "$x/Notas Fiscais/manifestação/março/mdfe-81 ção.xml" || fail "$side: the non-ASCII document's bytes changed"
  cmp -s "$work/portal-$side/api/docs/nfenfce/upload/enviadas_nfe-1003-latin1.xml" "$x/NFe/enviadas/nfe-1003-latin1.xml" ||
    fail "$side: the ISO-8859-1 document's bytes changed"
  received "$side" | awk '{ sub(/\/[^\/]*$/, "", $2); print $2 "|" toupper($1) }' | LC_ALL=C sort -u >"$work/rows"
  register "$side" | LC_ALL=C sort >"$work/got"
  cmp -s "$work/rows" "$work/got" || { fail "$side register rows are not the delivered documents:"; diff "$work/rows" "$work/got" >&2; }
done
summary1='Enviados: 11 · Recusados: 1 · XML inválido: 1 · Já enviados: 1 · Pastas com erro: 1'
for side in linux windows; do
  log="$work/$side.1.LOG.txt"; cat "$work/$side.1.LOG"/*.txt >"$log" 2>/dev/null
  expect_in "$side LOG of the first run" "$log" "$summary1" \
    "nfe-1002-reemitida.xml RECUSADO: HTTP 200 - Chave de acesso duplicada" \
    "nfe-quebrada.xml XML INVÁLIDO. Linha 3" "manifestação/março/mdfe-81 ção.xml ENVIADO." "eventos - NÃO EXISTE."
  tr -d '\r' <"$work/$side.1.out" >"$work/$side.1.screen"
  expect_in "$side screen of the first run" "$work/$side.1.screen" "$summary1" "Recusado pelo portal: "
  grep -q $'\r$' "$log" && ! grep -q $'[^\r]$' "$log" || fail "$side LOG lines do not all end with CR LF"
done

# --- second run: nothing sent again -------------------------------------------
for side in linux windows; do
  received "$side" >"$work/$side.received.1"; register "$side" >"$work/$side.register.1"
done
start=$SECONDS
for side in linux windows; do run "$side" 2; done
echo "second runs: $((SECONDS - start)) s"
same "exit statuses of the second run" status_of 2
[ "$(status_of linux 2)" = 1 ] || fail "second run: status $(status_of linux 2), expected 1 (the refusal again, the missing folder)"
same "LOG lines of the second run" log_of 2
same "screen lines of the second run" screen_of 2
summary2='Enviados: 0 · Recusados: 1 · XML inválido: 1 · Já enviados: 12 · Pastas com erro: 1'
for side in linux windows; do
  received "$side" | cmp -s - "$work/$side.received.1" || fail "$side: the portal received something at the second run"
  register "$side" | cmp -s - "$work/$side.register.1" || fail "$side: the register changed at the second run"
  cat "$work/$side.2.LOG"/*.txt >"$work/$side.2.LOG.txt" 2>/dev/null
  expect_in "$side LOG of the second run" "$work/$side.2.LOG.txt" "$summary2"
  grep -q ' ENVIADO\.' "$work/$side.2.LOG.txt" && fail "$side: a document was sent again: $(grep ' ENVIADO\.' "$work/$side.2.LOG.txt")"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; Windows program's error output:" >&2
  tail -n 20 "$work/windows.1.err" >&2
  exit 1
fi
echo "all checks passed"
