# Shared by the Windows script tests (sourced): Wine as scripts/test --windows
# sets it up, a work folder removed at exit with the processes started,
# fail(), and start_portal().
#   wine_test_setup <folder holding the Windows build's wine prefix> <wine>
#   start_portal <name>   a demo portal ($portal) on 127.0.0.1; sets port

wine_test_setup() {
  command -v "$2" >/dev/null || { echo "FAIL: no Wine ($2); scripts/install-deps --windows" >&2; exit 1; }
  # The build's own prefix, quiet, no display.
  export WINEPREFIX="${WINEPREFIX:-$(cd "$1" && pwd)/wine}" WINEDEBUG=-all DISPLAY=
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  work="$(mktemp -d)"
  work="$(cd "$work" && pwd -P)"
  pids=()
  trap wine_test_cleanup EXIT
  failures=0
}

wine_test_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

start_portal() {
  "$portal" --port 0 --dir "$work/portal-$1" --port-file "$work/portal-$1.port" >"$work/portal-$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/portal-$1.port" ] && break; sleep 0.1; done
  port="$(cat "$work/portal-$1.port" 2>/dev/null)"
  [ -n "$port" ] || { echo "FAIL: the demo portal did not start: $(cat "$work/portal-$1.log")" >&2; exit 1; }
}
