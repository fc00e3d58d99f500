#!/usr/bin/env bash
# Builds the Debian packages from an already built tree and checks them without installing
# anything on this host: control fields and contents, lintian (no errors), the maintainer
# scripts' syntax, the unit (systemd-analyze verify, where present), and the extracted agent's
# -v and -t on the configuration it installs.
# Usage: tests/package/check_package.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: check_package.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# expect_in TEXT NEEDLE WHAT: fails unless TEXT holds NEEDLE (fixed string).
expect_in() { grep -qF -- "$2" <<<"$1" || fail "$3: missing \"$2\" in:"$'\n'"$1"; }

mapfile -t debs < <(PACKAGE_NO_BUILD=1 "$repo/scripts/package" "$build" "$tmp/out")
[ ${#debs[@]} -eq 2 ] || fail "scripts/package made ${#debs[@]} packages: ${debs[*]}"
agent_deb=$(printf '%s\n' "${debs[@]}" | grep '/kestrel3-agent_')
servers_deb=$(printf '%s\n' "${debs[@]}" | grep '/kestrel3-agent-servers_')

# Control fields.
info=$(dpkg-deb --info "$agent_deb")
for want in "Package: kestrel3-agent" "Version: $("$build/bin/agent" -v)" "libc6 (>=" \
  "libgrpc++" "libzookeeper-mt2" "libmicrohttpd" "Recommends: procps, iproute2" \
  "Suggests: kestrel3-agent-servers" \
  "conffiles" "postinst" "prerm" "postrm"; do
  expect_in "$info" "$want" "dpkg-deb --info kestrel3-agent"
done
# ps, pgrep and ss run only with collector.use_commands: the programs are recommended, not
# required.
depends=$(grep '^ *Depends:' <<<"$info")
[[ $depends != *procps* && $depends != *iproute2* ]] || fail "Depends holds procps or iproute2: $depends"
info=$(dpkg-deb --info "$servers_deb")
for want in "Package: kestrel3-agent-servers" "libc6 (>=" "libgrpc++"; do
  expect_in "$info" "$want" "dpkg-deb --info kestrel3-agent-servers"
done
mkdir "$tmp/ctl"
dpkg-deb -e "$agent_deb" "$tmp/ctl"
[ "$(cat "$tmp/ctl/conffiles")" = /etc/kestrel3-agent/cfg.json ] || fail "conffiles: $(cat "$tmp/ctl/conffiles")"
for s in postinst prerm postrm; do sh -n "$tmp/ctl/$s" || fail "$s does not parse"; done
expect_in "$(cat "$tmp/ctl/postinst")" "deb-systemd-helper enable" postinst
expect_in "$(cat "$tmp/ctl/postinst")" "deb-systemd-invoke" postinst
expect_in "$(cat "$tmp/ctl/prerm")" "deb-systemd-invoke stop" prerm

# The maintainer scripts, run against stubs: PATH holds nothing but stand-ins that record
# their arguments, so nothing on this host changes. With systemd's helpers the unit is enabled
# (and started only where systemd runs); without them (a container) only the directories are
# made, and every script still succeeds.
run_script() {  # run_script STUBS SCRIPT ARGS...: the stubs' calls, one a line
  local stubs=$1 script=$2
  shift 2
  : >"$stubs/calls"
  PATH=$stubs /bin/sh "$tmp/ctl/$script" "$@" || fail "$script $* exited with $?"
  cat "$stubs/calls"
}
for set in with without; do
  mkdir -p "$tmp/stubs-$set"
  cmds="install rm systemctl deb-systemd-invoke"
  [ $set = without ] || cmds="$cmds deb-systemd-helper"
  for c in $cmds; do
    printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$tmp/stubs-$set/calls" >"$tmp/stubs-$set/$c"
    chmod +x "$tmp/stubs-$set/$c"
  done
done
calls=$(run_script "$tmp/stubs-with" postinst configure "")
expect_in "$calls" "install -d -m 0750 -o root -g adm /var/log/kestrel3-agent" "postinst"
expect_in "$calls" "/var/spool/kestrel3-agent/main /var/spool/kestrel3-agent/gray" "postinst"
expect_in "$calls" "deb-systemd-helper enable kestrel3-agent.service" "postinst"
if [ -d /run/systemd/system ]; then
  expect_in "$calls" "deb-systemd-invoke start kestrel3-agent.service" "postinst"
  expect_in "$(run_script "$tmp/stubs-with" postinst configure 2.4.4)" \
    "deb-systemd-invoke restart kestrel3-agent.service" "postinst on upgrade"
  expect_in "$(run_script "$tmp/stubs-with" prerm remove)" "deb-systemd-invoke stop" "prerm"
else
  ! grep -q "systemctl\|deb-systemd-invoke" <<<"$calls" || fail "postinst without systemd: $calls"
  [ -z "$(run_script "$tmp/stubs-with" prerm remove)" ] || fail "prerm without systemd acted"
fi
expect_in "$(run_script "$tmp/stubs-with" postrm remove)" "deb-systemd-helper mask" "postrm remove"
calls=$(run_script "$tmp/stubs-with" postrm purge)
expect_in "$calls" "deb-systemd-helper purge kestrel3-agent.service" "postrm purge"
expect_in "$calls" "rm -rf /var/log/kestrel3-agent /var/spool/kestrel3-agent" "postrm purge"
calls=$(run_script "$tmp/stubs-without" postinst configure "")
expect_in "$calls" "install -d" "postinst without helpers"
! grep -q "systemd" <<<"$calls" || fail "postinst without helpers: $calls"
run_script "$tmp/stubs-without" prerm remove >/dev/null
run_script "$tmp/stubs-without" postrm purge >/dev/null

# Contents: the binary beside etc/ (the default configuration path), the conffile, the unit.
contents=$(dpkg-deb --contents "$agent_deb")
for want in "-rwxr-xr-x root/root" "./usr/lib/kestrel3-agent/bin/agent" \
  "./usr/lib/kestrel3-agent/etc -> /etc/kestrel3-agent" "./etc/kestrel3-agent/cfg.json" \
  "./lib/systemd/system/kestrel3-agent.service" "./usr/share/doc/kestrel3-agent/copyright"; do
  expect_in "$contents" "$want" "dpkg-deb --contents kestrel3-agent"
done
contents=$(dpkg-deb --contents "$servers_deb")
for want in "./usr/lib/kestrel3-agent/bin/transfer_server" "./usr/lib/kestrel3-agent/bin/heartbeat_server"; do
  expect_in "$contents" "$want" "dpkg-deb --contents kestrel3-agent-servers"
done

# lintian: errors fail the check; its warnings are printed for the log.
command -v lintian >/dev/null || fail "lintian is missing: run scripts/install-deps"
lint=$(lintian --fail-on error "$agent_deb" "$servers_deb" 2>&1) || fail "lintian: $lint"
grep -v "running with root privileges" <<<"$lint" || true

# The extracted files: checksums, -v, and -t on the installed configuration.
root=$tmp/root
dpkg-deb -x "$agent_deb" "$root"
(cd "$root" && md5sum --quiet -c "$tmp/ctl/md5sums") || fail "md5sums do not match the files"
agent=$root/usr/lib/kestrel3-agent/bin/agent
[ "$("$agent" -v)" = "$("$build/bin/agent" -v)" ] || fail "extracted agent -v: $("$agent" -v)"
mkdir "$tmp/cwd"
had_log=$([ -e /var/log/kestrel3-agent ] && echo yes || echo no)
out=$(cd "$tmp/cwd" && "$agent" -t -c "$root/etc/kestrel3-agent/cfg.json") ||
  fail "agent -t on the installed configuration: $out"
[ "$out" = "configuration ok" ] || fail "agent -t printed: $out"
[ -z "$(ls -A "$tmp/cwd")" ] || fail "agent -t created $(ls -A "$tmp/cwd")"
[ "$([ -e /var/log/kestrel3-agent ] && echo yes || echo no)" = "$had_log" ] ||
  fail "agent -t created /var/log/kestrel3-agent"
cfg=$(cat "$root/etc/kestrel3-agent/cfg.json")
for want in '"logdir": "/var/log/kestrel3-agent"' '"datadir": "/var/spool/kestrel3-agent/main"' \
  '"dir": "/var/lib/kestrel3-agent/plugins"'; do
  expect_in "$cfg" "$want" "installed cfg.json"
done
sed 's/"logprefix": "agent"/"logprefix": "agent2"/' "$root/etc/kestrel3-agent/cfg.json" >"$tmp/bad.json"
if out=$(cd "$tmp/cwd" && "$agent" -t -c "$tmp/bad.json"); then fail "agent -t accepted a bad file"; fi
expect_in "$out" 'log.logprefix is "agent2"' "agent -t on a bad file"
# Without -c the agent reads etc/cfg.json two levels above itself: the symlink to /etc.
out=$(cd "$tmp/cwd" && "$agent" -t) || true
if [ -e /etc/kestrel3-agent/cfg.json ]; then
  expect_in "$out" "configuration ok" "agent -t default path"
else
  expect_in "$out" "config file: $root/usr/lib/kestrel3-agent/etc/cfg.json is not existent" \
    "agent -t default path"
fi

# The unit, against this host's own units copied into the extracted root (where its ExecStart
# exists). verify exits 0 on ignored settings, so any output is a failure.
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  cp -a --no-clobber /lib/systemd/system/. "$root/lib/systemd/system/"
  out=$(systemd-analyze verify --root="$root" "$root/lib/systemd/system/kestrel3-agent.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "systemd-analyze not present: the unit is not verified"
fi
echo "package check passed: ${debs[*]##*/}"
