#!/usr/bin/env bash
# The rooms' rules hold on src/, and the checker catches each kind of break:
# a copy of src/ with one rule broken at a time must fail, naming the file.
#   check_layers_test.sh <scripts/check-layers> <src>
set -uo pipefail
check="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out="$("$check" "$src")" || fail "the rules are broken in src/: $out"

# case name | file (created or appended to) | line added | what the report must name
cases=(
  "posix header in sync|sync/processa.cc|#include <unistd.h>|sync/processa.cc"
  "windows header in config|config/log.cc|#include <windows.h>|config/log.cc"
  "windows header in a resource script outside platform|win/extra.rc|#include <commctrl.h>|win/extra.rc"
  "qt header in core|core/main_presenter.cc|#include <QString>|core/main_presenter.cc"
  "config includes sync|config/settings.cc|#include \"sync/folders.h\"|config/settings.cc"
  "platform includes config|platform/status.cc|#include \"config/errors.h\"|platform/status.cc"
  "core includes app|core/main_presenter.h|#include \"app/form_view.h\"|core/main_presenter.h"
  "app includes win|app/main.cc|#include \"win/main_window.h\"|app/main.cc"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name file line expect <<<"$entry"
  rm -rf "$work/src"
  cp -r "$src" "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%s\n' "$line" >>"$work/src/$file"
  if out="$("$check" "$work/src")"; then
    fail "$name: not caught"
  elif ! grep -qF "$expect" <<<"$out"; then
    fail "$name: the report does not name $expect: $out"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "check-layers test: $failures failure(s)"
  exit 1
fi
echo "check-layers test: passed (${#cases[@]} broken rules caught)"
