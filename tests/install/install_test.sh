#!/usr/bin/env bash
# cmake --install into a scratch prefix with a blank in it, as a user's
# per-user install would: the programs, the systemd user unit that starts the
# installed server, its registration naming that unit, and the man pages.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/my prefix"
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

server="$prefix/libexec/TarvelSMSManager/TarvelSMSManager"
for f in "$server" "$prefix/bin/tarvelsms" "$prefix/bin/tarvelsms-devices" \
  "$prefix/bin/gsm-modem-sim"; do
  [[ -x "$f" ]] || fail "not installed: $f"
done

unit="$prefix/share/systemd/user/TarvelSMSManager.service"
[[ -f "$unit" ]] || fail "no user unit at $unit"
grep -qx 'Type=dbus' "$unit" || fail "the unit is not Type=dbus"
grep -qx 'BusName=TarvelSMSManager.ROZAzo' "$unit" || fail "the unit has no BusName"
grep -qxF "ExecStart=\"$server\"" "$unit" || fail "ExecStart does not name $server: $(grep ExecStart "$unit")"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/runtime"
  out=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=no verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [[ -z "$out" ]] || fail "systemd-analyze verify: $out"
fi

# A per-user install: XDG_DATA_HOME is the prefix's share, where the unit lies,
# so the D-Bus service file hands activation to systemd where it can.
XDG_DATA_HOME="$prefix/share" XDG_CONFIG_HOME="$work/config" XDG_DATA_DIRS="$work/none" \
  "$server" -RegServer || fail "-RegServer failed"
service="$prefix/share/dbus-1/services/TarvelSMSManager.ROZAzo.service"
grep -qx 'SystemdService=TarvelSMSManager.service' "$service" ||
  fail "the service file names no unit: $(cat "$service")"
grep -qxF "Exec='$server'" "$service" || fail "the service file's Exec is not the server"
# The man pages, where the build made them (scdoc present), each with examples
# and rendered without a warning.
if [[ -d "$build/man" ]]; then
  for page in man1/tarvelsms.1 man1/tarvelsms-devices.1 man1/gsm-modem-sim.1 \
    man8/TarvelSMSManager.8; do
    f="$prefix/share/man/$page"
    [[ -f "$f" ]] || fail "no man page $f"
    grep -q '^\.SH EXAMPLES' "$f" || fail "$page has no EXAMPLES section"
    if command -v man >/dev/null; then
      warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null) ||
        fail "man cannot show $page"
      [[ -z "$warnings" ]] || fail "$page: $warnings"
    fi
  done
fi
echo "install_test: ok"
