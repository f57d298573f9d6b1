#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks what lands there:
# the binary runs, the example configuration loads, and the systemd user unit
# names the installed binary and passes `systemd-analyze verify`.
#
# Usage: install_test.sh <build-dir>
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" \
  || { cat "$work/install.log" >&2; fail "cmake --install"; }

binary=$prefix/bin/kestrane
example=$prefix/share/kestrane/config.yaml
unit=$prefix/share/systemd/user/kestrane.service
for f in "$binary" "$example" "$unit"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
[ -x "$binary" ] || fail "binary not executable"
"$binary" --version | grep -qx 'kestrane 0.1.0' || fail "installed binary does not run"
"$binary" --check-config -c "$example" >"$work/check.log" 2>&1 \
  || { cat "$work/check.log" >&2; fail "the installed example configuration does not load"; }

grep -qx "ExecStart=$binary --config %h/.config/kestrane/config.yaml" "$unit" \
  || fail "ExecStart does not run the installed binary with the user configuration"
grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
grep -qx 'WantedBy=default.target' "$unit" || fail "unit has no install target"

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found: unit verification skipped"
  exit 0
fi
# A user manager needs a runtime directory; verify also checks that ExecStart
# is executable. Warnings (an unknown key, a bad value) fail the test too.
runtime=$work/runtime
mkdir -m 700 "$runtime"
if ! XDG_RUNTIME_DIR=$runtime HOME=$work systemd-analyze --user verify "$unit" >"$work/verify.log" 2>&1 \
  || [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify"
fi
echo "installed and verified: $unit"
