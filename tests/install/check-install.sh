#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the client would appear in desktop menus.
set -euo pipefail
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for program in qarn qarn-cli qarn-service; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
done
desktop="$prefix/share/applications/qarn.desktop"
[ -f "$desktop" ] || fail "desktop entry not installed"
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
grep -qx 'Exec=qarn' "$desktop" || fail "desktop entry does not start qarn"
grep -qx 'Icon=qarn' "$desktop" || fail "desktop entry names no icon"
grep -q '^Name=青梧强力搜索桌面版V1.0$' "$desktop" || fail "desktop entry does not carry the window's name"
[ -f "$prefix/share/icons/hicolor/scalable/apps/qarn.svg" ] || fail "SVG icon missing"
for size in 16 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/qarn.png"
  [ -f "$png" ] || fail "icon ${size}x${size} missing"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "icon $png has the wrong size"
done
[ -f "$prefix/share/qarn/sample-links.txt" ] || fail "sample link list not installed"
# The installed programs run from the prefix.
"$prefix/bin/qarn-cli" --help >/dev/null || fail "installed qarn-cli does not run"
"$prefix/bin/qarn-service" --help >/dev/null || fail "installed qarn-service does not run"
echo "install check passed: $(find "$prefix" -type f | wc -l) files"
