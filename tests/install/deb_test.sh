#!/usr/bin/env bash
# Builds the Debian package with `cpack -G DEB`, checks it with lintian (no
# error), installs it with apt-get, runs the installed binary on the installed
# example configuration, and removes the package again.
#
# Usage: deb_test.sh <build-dir>    (as root; exits 77, skipped, otherwise)
set -euo pipefail
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kestrane >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# The version CMakeLists.txt gives, as CPack packs it.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "needs root and apt-get: skipped"
  exit 77
fi
if dpkg-query -W -f='${Status}' kestrane 2>/dev/null | grep -q 'install ok installed'; then
  echo "a kestrane package is installed already: skipped, to leave it alone"
  exit 77
fi
command -v lintian >/dev/null 2>&1 || fail "lintian is not installed (scripts/install-deps)"

(cd "$work" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$work"/out/kestrane_*.deb)
[ -f "${debs[0]}" ] || { cat "$work/cpack.log" >&2; fail "no kestrane_*.deb was built"; }
deb=${debs[0]}

dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/kestrane ./usr/share/kestrane/config.yaml ./usr/share/systemd/user/kestrane.service \
         ./usr/share/doc/kestrane/copyright ./usr/share/man/man1/kestrane.1.gz \
         ./usr/share/bash-completion/completions/kestrane; do
  grep -q " $f\$" "$work/contents" || { cat "$work/contents" >&2; fail "not in the package: $f"; }
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libssl3 libnghttp2-14 libfyaml0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# The Description: no continuation line made of a list separator.
description=$(dpkg-deb -f "$deb" Description)
if grep -q '^ *;' <<<"$description"; then fail "Description has lines starting with ';': $description"; fi

# Errors and warnings fail the test.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^[EW]: ' "$work/lintian.log"; then fail "lintian reports errors or warnings"; fi

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; fail "apt-get install"; }
installed=1
/usr/bin/kestrane --version | grep -qx "kestrane $version" || fail "the installed binary does not run"
man -w kestrane >/dev/null 2>&1 || ! command -v man >/dev/null 2>&1 || fail "man kestrane finds no page"
/usr/bin/kestrane --check-config -c /usr/share/kestrane/config.yaml >"$work/check.log" 2>&1 \
  || { cat "$work/check.log" >&2; fail "the installed example configuration does not load"; }
grep -qx 'ExecStart=/usr/bin/kestrane --config %h/.config/kestrane/config.yaml' \
  /usr/share/systemd/user/kestrane.service || fail "the unit does not run the installed binary"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kestrane >"$work/remove.log" 2>&1 \
  || { cat "$work/remove.log" >&2; fail "apt-get remove"; }
installed=0
[ ! -e /usr/bin/kestrane ] || fail "the binary is still there after removal"
echo "built, checked, installed, run and removed: $(basename "$deb")"
