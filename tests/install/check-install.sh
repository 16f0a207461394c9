#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets there: the programs, the desktop
# entry and icons, the manual pages, and a service that finds its data under the prefix when run from any
# folder (and a build-tree service that finds the checkout's).
#   check-install.sh BUILD_DIR SOURCE_DIR MANPAGES(ON|OFF)
set -Eeuo pipefail
# A command that ends the check through set -e says so (pipefail: a stage that fails fails its pipeline).
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
build=$(realpath "$1")
source=$(realpath "$2")
manpages="$3"
# shellcheck source=tests/support/service.sh
. "$source/tests/support/service.sh"
work=$(mktemp -d)
trap 'stop_service || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset QARN_SERVICE_HOST QARN_PASSPHRASE
prefix="$work/prefix"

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
for file in sample-links.txt taobao.htm qarn-service.conf; do
  cmp -s "$source/data/$file" "$prefix/share/qarn/$file" || fail "share/qarn/$file is not the checkout's data/$file"
done
# Only what lies beside a package belongs outside the prefix's bin, share and man folders.
[ -z "$(find "$prefix" -path "$prefix/etc" -o -path "$prefix/lib" -o -name 'make-sample-links.py')" ] ||
  fail "package-only files or the sample generator were installed: $(find "$prefix" | sed "s|$prefix||")"

# Each manual page is made from its program's --help: every option the help names is in the page.
if [ "$manpages" = ON ]; then
  for program in qarn qarn-cli qarn-service; do
    page="$prefix/share/man/man1/$program.1.gz"
    [ -f "$page" ] || fail "manual page of $program not installed"
    text=$(MANWIDTH=120 man --local-file "$page" 2>&1) || fail "man cannot show $page"
    grep -q "^NAME" <<<"$text" || fail "$program.1 has no NAME section"
    grep -q "^ *$program - " <<<"$text" || fail "$program.1 does not name its program"
    options=$("$prefix/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
    [ -n "$options" ] || fail "$program --help names no option"
    for option in $options; do
      grep -q -- "$option" <<<"$text" || fail "$program.1 lacks $option of its --help"
    done
  done
  grep -q '/etc/qarn/qarn-service.conf' <<<"$(man --local-file "$prefix/share/man/man1/qarn-service.1.gz")" ||
    fail "qarn-service.1 does not name the system service's configuration"
fi

# The installed service, started from a folder that is neither the prefix nor the checkout and given no
# configuration, serves the shopping page from the prefix (marked, so that it differs from the checkout's)
# and searches the installed sample links.
echo '<!-- installed copy -->' >>"$prefix/share/qarn/taobao.htm"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$prefix/bin/qarn-service" import --db catalog.db "$prefix/share/qarn/sample-links.txt" >/dev/null 2>&1 ||
  fail "the installed service cannot import the installed sample links"
start_service "$work/installed.log" "$prefix/bin/qarn-service" serve --db catalog.db ||
  fail "the installed service does not start"
fetch_page "$service_port" taobao.htm "$work/taobao.htm" || fail "the installed service does not serve /taobao.htm"
cmp -s "$work/taobao.htm" "$prefix/share/qarn/taobao.htm" || fail "/taobao.htm is not the installed page"
hits=$(QARN_SERVICE_HOST="127.0.0.1:$service_port" "$prefix/bin/qarn-cli" search Sintel) ||
  fail "installed qarn-cli cannot search the installed service"
grep -q 'Sintel.*ed2k://|file|' <<<"$hits" || fail "no Sintel hit from the sample links: $hits"
stop_service || fail "the installed service did not stop cleanly"

# The same from the build tree: the checkout's page.
start_service "$work/build-tree.log" "$build/bin/qarn-service" serve --db catalog.db ||
  fail "the build-tree service does not start"
fetch_page "$service_port" taobao.htm "$work/taobao.htm" || fail "the build-tree service does not serve /taobao.htm"
cmp -s "$work/taobao.htm" "$source/data/taobao.htm" || fail "/taobao.htm of the build tree is not the checkout's"
stop_service || fail "the build-tree service did not stop cleanly"

echo "install check passed: $(find "$prefix" -type f | wc -l) files"
