#!/usr/bin/env bash
# Makes the Debian packages from the build (cpack, once) and checks them: metadata and dependencies, the
# exact contents with owners and modes, the conffile and maintainer scripts, lintian, the systemd unit and
# the replicas' template (systemd-analyze), and the packaged programs run from the unpacked packages with the
# packaged configuration.
#   check-packages.sh BUILD_DIR SOURCE_DIR
set -Eeuo pipefail
# A command that ends the check through set -e says so (pipefail: a stage that fails fails its pipeline).
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
build=$(realpath "$1")
source=$(realpath "$2")
# shellcheck source=tests/support/service.sh
. "$source/tests/support/service.sh"
work=$(mktemp -d)
trap 'stop_service || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset QARN_SERVICE_HOST QARN_PASSPHRASE

cpack_setting() { sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$build/CPackConfig.cmake"; }
version=$(cpack_setting CPACK_PACKAGE_VERSION)
maintainer=$(cpack_setting CPACK_DEBIAN_PACKAGE_MAINTAINER)
arch=$(dpkg --print-architecture)
[ -n "$version" ] && [ -n "$maintainer" ] || fail "no package version or maintainer in $build/CPackConfig.cmake"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
client="$work/out/qarn_${version}_${arch}.deb"
service="$work/out/qarn-service_${version}_${arch}.deb"
[ -f "$client" ] && [ -f "$service" ] || fail "cpack made $(ls "$work/out"), not the two packages"

# Metadata. A field given here must be exactly this.
field() { dpkg-deb --field "$1" "$2"; }
while IFS='|' read -r deb name synopsis; do
  for expected in "Package=$name" "Version=$version" "Architecture=$arch" "Section=net" "Priority=optional" \
                  "Source=qarn" "Maintainer=$maintainer"; do
    key=${expected%%=*}
    [ "$(field "$deb" "$key")" = "${expected#*=}" ] ||
      fail "$name: $key is '$(field "$deb" "$key")', not '${expected#*=}'"
  done
  [ "$(field "$deb" Description | sed -n 1p)" = "$synopsis" ] || fail "$name: synopsis is not '$synopsis'"
done <<LIST
$client|qarn|desktop search client for ed2k links
$service|qarn-service|search service for ed2k links
LIST

# Dependencies come from the binaries: each library a packaged program loads directly belongs to a package
# named in Depends.
depends_on_libraries() {
  local deb=$1 root=$2 depends library path owner
  depends=$(field "$deb" Depends | tr ',|' '\n' | sed 's/^ *//; s/[ (].*//')
  while read -r library; do
    # The whole list is read (no early exit), so that ldconfig never writes into a closed pipe.
    path=$(ldconfig -p | awk -v lib="$library" '$1 == lib && !any { any = $NF }
                                                 $1 == lib && /x86-64/ && !native { native = $NF }
                                                 END { print native ? native : any }')
    [ -n "$path" ] || fail "$deb: no library $library on this machine"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
      dpkg -S "${path#/usr}" 2>/dev/null || dpkg -S "/usr$path") || fail "no package holds $path"
    owner=${owner%%:*}
    grep -qxF "$owner" <<<"$depends" || fail "$(basename "$deb"): Depends lacks $owner (for $library): $(field "$deb" Depends)"
  done < <(find "$root/usr/bin" -type f -exec objdump -p {} + | awk '$1 == "NEEDED" { print $2 }' | sort -u)
}
dpkg-deb --extract "$client" "$work/client"
dpkg-deb --extract "$service" "$work/root"
depends_on_libraries "$client" "$work/client"
depends_on_libraries "$service" "$work/root"
grep -q 'libqt6webenginewidgets6' <<<"$(field "$client" Depends)" || fail "qarn does not depend on Qt WebEngine"
grep -q 'libsqlite3-0' <<<"$(field "$service" Depends)" || fail "qarn-service does not depend on SQLite"

# Contents: every file and link with its mode and owner, nothing else.
listing() {
  dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort
}
expected_listing() {
  sort <<<"$1" | sed '/^$/d'
}
doc() { printf -- '-rw-r--r-- root/root ./usr/share/doc/%s/%s\n' "$1" changelog.gz "$1" copyright; }
icons=$(for size in 16 32 48 64 128 256; do
  echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/qarn.png"
done)
data=$(cd "$source/data" && find . -type f ! -name make-sample-links.py |
  sed 's|^\./|-rw-r--r-- root/root ./usr/share/qarn/|')
diff <(expected_listing "-rwxr-xr-x root/root ./usr/bin/qarn
-rwxr-xr-x root/root ./usr/bin/qarn-cli
-rw-r--r-- root/root ./usr/share/applications/qarn.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/qarn.svg
$icons
-rw-r--r-- root/root ./usr/share/man/man1/qarn.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/qarn-cli.1.gz
$(doc qarn)") <(listing "$client") >&2 || fail "contents of qarn (expected < > packaged)"
diff <(expected_listing "-rw------- root/root ./etc/qarn/qarn-service.conf
-rwxr-xr-x root/root ./usr/bin/qarn-service
-rw-r--r-- root/root ./usr/lib/systemd/system/qarn-service.service
-rw-r--r-- root/root ./usr/lib/systemd/system/qarn-service@.service
-rw-r--r-- root/root ./usr/share/lintian/overrides/qarn-service
-rw-r--r-- root/root ./usr/share/man/man1/qarn-service.1.gz
$data
$(doc qarn-service)") <(listing "$service") >&2 || fail "contents of qarn-service (expected < > packaged)"

# The Debian changelog names this version of the source package qarn.
for doc in client/usr/share/doc/qarn root/usr/share/doc/qarn-service; do
  [ "$(zcat "$work/$doc/changelog.gz" | sed -n 1p)" = "qarn ($version) unstable; urgency=medium" ] ||
    fail "$doc/changelog.gz does not start with version $version"
done

# Control members: the conffile, and maintainer scripts that are executable, parse, and come only with the
# service.
dpkg-deb --control "$client" "$work/client-control"
dpkg-deb --control "$service" "$work/service-control"
[ "$(cat "$work/service-control/conffiles")" = /etc/qarn/qarn-service.conf ] ||
  fail "qarn-service's conffiles: $(cat "$work/service-control/conffiles")"
for script in postinst prerm postrm; do
  [ ! -e "$work/client-control/$script" ] || fail "qarn has a $script"
  [ -x "$work/service-control/$script" ] || fail "qarn-service's $script is missing or not executable"
  sh -n "$work/service-control/$script" || fail "qarn-service's $script does not parse"
done
[ -s "$work/client-control/md5sums" ] && [ -s "$work/service-control/md5sums" ] || fail "no md5sums"

# The packaged configuration: the catalog in the state directory, the shopping page from the installed data,
# no pass phrase given.
conf="$work/root/etc/qarn/qarn-service.conf"
grep -qx 'db = /var/lib/qarn/qarn-catalog.db' "$conf" || fail "the packaged configuration keeps its catalog elsewhere"
! grep -q '^pages_dir' "$conf" || fail "the packaged configuration names a pages folder"
! grep -q '^passphrase' "$conf" || fail "the packaged configuration holds a pass phrase"

# lintian: no error and no warning (the override file holds the reasoned exceptions).
lintian --fail-on error,warning --display-info "$client" "$service" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }
cat "$work/lintian.log"

# The units, verified in a root made of the unpacked package and this machine's units (its targets and
# slices): the plain unit and an instance of the replicas' template (the instance name is its port). Any
# message fails. Their sandbox keeps the exposure that systemd-analyze measures low.
mkdir -p "$work/root/usr/lib/systemd/system"
cp -a --no-clobber /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
units="$work/root/usr/lib/systemd/system"
for name in qarn-service.service qarn-service@8081.service; do
  verify=$(systemd-analyze verify --root="$work/root" --man=no "$name" 2>&1) ||
    fail "systemd-analyze verify $name: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify $name: $verify"
done
# Both: a dynamic user, the root-only configuration handed over by systemd, descriptors for many
# connections.
for unit in "$units/qarn-service.service" "$units/qarn-service@.service"; do
  for setting in DynamicUser=yes LoadCredential=qarn-service.conf:/etc/qarn/qarn-service.conf LimitNOFILE=65536; do
    grep -qx "$setting" "$unit" || fail "$(basename "$unit") lacks $setting"
  done
done
grep -qx StateDirectory=qarn "$units/qarn-service.service" || fail "qarn-service.service lacks StateDirectory=qarn"
# Each replica: a state directory of its own, searches and metrics on loopback at the port it is named after.
for setting in 'StateDirectory=qarn-%i' 'WorkingDirectory=%S/qarn-%i' \
  'ExecStart=/usr/bin/qarn-service serve --config %d/qarn-service.conf --listen 127.0.0.1:%i --metrics-listen 127.0.0.2:%i'; do
  grep -qxF "$setting" "$units/qarn-service@.service" || fail "qarn-service@.service lacks $setting"
done
# The threshold is in tenths: 20 is an exposure of 2.0 on systemd's scale from 0 (sealed) to 10 (exposed).
for name in qarn-service.service qarn-service@8081.service; do
  security=$(systemd-analyze security --offline=yes --root="$work/root" --threshold=20 "$name" 2>&1) ||
    { echo "$security" >&2; fail "the exposure of $name is above 2.0"; }
  tail -1 <<<"$security"
done

# The unpacked programs run where they were unpacked: the service with the packaged configuration (its
# catalog moved to a temporary one) serves the packaged shopping page and the configuration's hot words.
cd "$work"
start_service "$work/service.log" "$work/root/usr/bin/qarn-service" serve --config "$conf" --db "$work/catalog.db" ||
  fail "the packaged service does not start with the packaged configuration"
fetch_page "$service_port" taobao.htm "$work/taobao.htm" || fail "the packaged service does not serve /taobao.htm"
cmp -s "$work/taobao.htm" "$work/root/usr/share/qarn/taobao.htm" || fail "/taobao.htm is not the packaged page"
startup=$(QARN_SERVICE_HOST="127.0.0.1:$service_port" "$work/client/usr/bin/qarn-cli" startup) ||
  fail "the packaged qarn-cli cannot reach the packaged service"
# With an empty query log the hot words are the configured ones, as many as hotword_count asks for.
served=$(sed -n 's/^hotword\t//p' <<<"$startup")
configured=$(sed -n 's/^hotwords = //p' "$conf" | tr ',' '\n' | sed 's/^ *//; s/ *$//')
count=$(sed -n 's/^hotword_count = //p' "$conf")
[ "$count" -gt 0 ] && [ -n "$configured" ] || fail "the packaged configuration offers no hot words"
[ "$(wc -l <<<"$served")" -eq "$(( count < $(wc -l <<<"$configured") ? count : $(wc -l <<<"$configured") ))" ] ||
  fail "hot words served: $served"
while read -r word; do
  grep -qxF -- "$word" <<<"$configured" || fail "hot word '$word' is not one of the configuration's"
done <<<"$served"
stop_service || fail "the packaged service did not stop cleanly"
echo "package check passed: $(basename "$client") $(basename "$service")"
