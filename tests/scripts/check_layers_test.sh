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

# Long files are warned about on standard error, shown in the test's output.
out="$("$check" "$src")" || fail "the rules are broken in src/: $out"

# case name | file (created or appended to) | line added | what the report must name
cases=(
  "posix header in sync|sync/processa.cc|#include <unistd.h>|sync/processa.cc"
  "windows header in config|config/log.cc|#include <windows.h>|config/log.cc"
  "windows header in a resource script outside platform and win|cli/extra.rc|#include <commctrl.h>|cli/extra.rc"
  "qt header in core|core/main_presenter.cc|#include <QString>|core/main_presenter.cc"
  "config includes sync|config/settings.cc|#include \"sync/folders.h\"|config/settings.cc"
  "platform includes config|platform/status.cc|#include \"config/errors.h\"|platform/status.cc"
  "core includes app|core/main_presenter.h|#include \"app/form_view.h\"|core/main_presenter.h"
  "app includes win|app/main.cc|#include \"win/main_window.h\"|app/main.cc"
  "win includes app|win/main.cc|#include \"app/form_view.h\"|win/main.cc"
  "cli includes app|cli/console_mode.cc|#include \"app/uPrincipal.h\"|cli/console_mode.cc"
  "core includes cli|core/main_presenter.cc|#include \"cli/command_line.h\"|core/main_presenter.cc"
  "windows header in cli|cli/command_line.cc|#include <windows.h>|cli/command_line.cc"
  "posix header in win|win/main.cc|#include <sys/stat.h>|win/main.cc"
  "qt header in win|win/main_window.h|#include <QWidget>|win/main_window.h"
  "a system's own platform header in win|win/main.cc|#include \"platform/win32/win_util.h\"|win/main.cc"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name file line expect <<<"$entry"
  rm -rf "$work/src"
  cp -r "$src" "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%s\n' "$line" >>"$work/src/$file"
  if out="$("$check" "$work/src" 2>/dev/null)"; then
    fail "$name: not caught"
  elif ! grep -qF "$expect" <<<"$out"; then
    fail "$name: the report does not name $expect: $out"
  fi
done

# The front-ends' toolkits are theirs: Windows headers in src/win pass.
rm -rf "$work/src"
cp -r "$src" "$work/src"
printf '#include <windows.h>\n#include <shellapi.h>\n' >>"$work/src/win/main.cc"
out="$("$check" "$work/src" 2>/dev/null)" || fail "Windows headers in src/win refused: $out"

# A file over 500 lines: a failure by default, a warning when asked.
rm -rf "$work/src"
cp -r "$src" "$work/src"
seq 501 | sed 's|^|// |' >"$work/src/core/long.h"
if out="$("$check" "$work/src" 2>/dev/null)"; then
  fail "a long file passed the default check"
elif ! grep -qF "core/long.h: 501 lines" <<<"$out"; then
  fail "the default check does not name the long file: $out"
fi
if ! out="$("$check" --long-files=warn "$work/src" 2>"$work/err")"; then
  fail "a long file failed with --long-files=warn: $out"
elif ! grep -q 'warning: core/long.h: 501 lines' "$work/err"; then
  fail "a long file was not named in a warning: $(cat "$work/err")"
fi

if [ "$failures" -gt 0 ]; then
  echo "check-layers test: $failures failure(s)"
  exit 1
fi
echo "check-layers test: passed (${#cases[@]} broken rules caught, the front-ends' toolkits and long files as meant)"
