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
# The version CMakeLists.txt gives, as CPack packs it.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
[ -n "$version" ] || fail "no version in $build_dir/CPackConfig.cmake"

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" \
  || { cat "$work/install.log" >&2; fail "cmake --install"; }

binary=$prefix/bin/kestrane
example=$prefix/share/kestrane/config.yaml
unit=$prefix/share/systemd/user/kestrane.service
manual=$prefix/share/man/man1/kestrane.1.gz
completion=$prefix/share/bash-completion/completions/kestrane
for f in "$binary" "$example" "$unit" "$manual" "$completion"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
[ -x "$binary" ] || fail "binary not executable"
"$binary" --version | grep -qx "kestrane $version" || fail "installed binary does not run"
gzip -dc "$manual" | grep -q '^\.SH SIGNALS' || fail "the manual page has no SIGNALS section"
gzip -dc "$manual" | grep -q '^\.B SIGHUP' || fail "the manual page does not describe SIGHUP"
# The completion offers the options and the log levels.
completed=$(bash -c 'source "$1"; COMP_WORDS=(kestrane --log); COMP_CWORD=1; _kestrane; echo "${COMPREPLY[*]}";
                     COMP_WORDS=(kestrane -l d); COMP_CWORD=2; _kestrane; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$completed" = $'--log-level\ndebug' ] || fail "bash completion offers: $completed"
"$binary" --check-config -c "$example" >"$work/check.log" 2>&1 \
  || { cat "$work/check.log" >&2; fail "the installed example configuration does not load"; }

grep -qx "ExecStart=$binary --config %h/.config/kestrane/config.yaml" "$unit" \
  || fail "ExecStart does not run the installed binary with the user configuration"
grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit does not reload with SIGHUP"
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
