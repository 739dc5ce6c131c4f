#!/usr/bin/env bash
# cmake --install: a self-contained folder with the program, the first-run
# defaults script, the icons, and a desktop entry and user unit that name the
# program in the folder installed to; nothing lands outside the prefix.
#   install_layout_test.sh <build folder>
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix="$work/Sync Zelcora"   # a blank in the path must survive the quoting
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

for f in synczelcora libexec/first-run-defaults share/applications/synczelcora.desktop \
         lib/systemd/user/synczelcora.service share/icons/hicolor/scalable/apps/synczelcora.svg; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/synczelcora" ] || fail "program not executable"
for size in 16 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/synczelcora.png"
  [ -f "$png" ] || { fail "missing ${size}x${size} icon"; continue; }
  file "$png" | grep -q "PNG image data, $size x $size" || fail "icon $png is not ${size}x${size}: $(file -b "$png")"
done
desktop="$prefix/share/applications/synczelcora.desktop"
grep -qx "Exec=\"$prefix/synczelcora\"" "$desktop" || fail "desktop Exec: $(grep ^Exec= "$desktop")"
grep -qx 'Name=SyncZelcora' "$desktop" || fail "desktop Name"
grep -qx 'Comment=Envia os XML fiscais ao painel Zelcora' "$desktop" || fail "desktop Comment"
unit="$prefix/lib/systemd/user/synczelcora.service"
grep -qx "ExecStart=\"$prefix/synczelcora\" --headless" "$unit" || fail "unit ExecStart: $(grep ^ExecStart= "$unit")"
# Settings and register are first-run defaults, never shipped by the install.
[ ! -e "$prefix/synczelcora.ini" ] && [ ! -e "$prefix/synczelcora.db" ] || fail "install wrote settings or register"
# Every installed path is inside the prefix (the system links are a separate component).
outside="$(sed -n 's/^-- Installing: //p; s/^-- Up-to-date: //p' "$work/install.log" | grep -v -F "$prefix/" || true)"
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all checks passed"
