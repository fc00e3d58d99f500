#!/usr/bin/env bash
# Builds the Debian packages from an already built tree and checks them without installing
# anything on this host: control fields and contents, lintian (no errors), the maintainer
# scripts' syntax and behaviour (against stand-ins of the commands they run), the units
# (systemd-analyze verify, where present), the extracted agent's -v and -t, the extracted
# gateway's -t on the configurations they install, and the extracted control plane serving the
# example group file with the flags of its unit.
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
[ ${#debs[@]} -eq 3 ] || fail "scripts/package made ${#debs[@]} packages: ${debs[*]}"
agent_deb=$(printf '%s\n' "${debs[@]}" | grep '/kestrel3-agent_')
servers_deb=$(printf '%s\n' "${debs[@]}" | grep '/kestrel3-agent-servers_')
gateway_deb=$(printf '%s\n' "${debs[@]}" | grep '/kestrel3-gateway_')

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
for want in "Package: kestrel3-agent-servers" "libc6 (>=" "libgrpc++" "libmicrohttpd" "libssl3" \
  "postinst" "prerm" "postrm"; do
  expect_in "$info" "$want" "dpkg-deb --info kestrel3-agent-servers"
done
info=$(dpkg-deb --info "$gateway_deb")
for want in "Package: kestrel3-gateway" "Version: $("$build/bin/agent" -v)" "Depends: adduser, " \
  "libc6 (>=" "libgrpc++" "libzookeeper-mt2" "libsnappy" "libcurl" \
  "conffiles" "postinst" "prerm" "postrm"; do
  expect_in "$info" "$want" "dpkg-deb --info kestrel3-gateway"
done
# The control files of both daemons: the one conffile, scripts that parse.
for pkg in agent:"$agent_deb":/etc/kestrel3-agent/cfg.json \
  gateway:"$gateway_deb":/etc/kestrel3-gateway/gateway.json; do
  IFS=: read -r name deb conffile <<<"$pkg"
  dpkg-deb -e "$deb" "$tmp/ctl-$name"
  [ "$(cat "$tmp/ctl-$name/conffiles")" = "$conffile" ] ||
    fail "$name conffiles: $(cat "$tmp/ctl-$name/conffiles")"
  for s in postinst prerm postrm; do sh -n "$tmp/ctl-$name/$s" || fail "$name $s does not parse"; done
  expect_in "$(cat "$tmp/ctl-$name/postinst")" "deb-systemd-helper enable" "$name postinst"
  expect_in "$(cat "$tmp/ctl-$name/postinst")" "deb-systemd-invoke" "$name postinst"
  expect_in "$(cat "$tmp/ctl-$name/prerm")" "deb-systemd-invoke stop" "$name prerm"
done

# The maintainer scripts, run against stubs: PATH holds nothing but stand-ins that record
# their arguments, so nothing on this host changes. With systemd's helpers the unit is enabled
# (and started only where systemd runs); without them (a container) only the directories are
# made, and every script still succeeds.
ctl=$tmp/ctl-agent
run_script() {  # run_script STUBS SCRIPT ARGS...: the stubs' calls, one a line (package: $ctl)
  local stubs=$1 script=$2
  shift 2
  : >"$stubs/calls"
  PATH=$stubs /bin/sh "$ctl/$script" "$@" || fail "${ctl##*/} $script $* exited with $?"
  cat "$stubs/calls"
}
for set in with without; do
  mkdir -p "$tmp/stubs-$set"
  cmds="install rm systemctl deb-systemd-invoke adduser chown chmod dpkg-statoverride"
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

# The gateway's scripts, on files under a DPKG_ROOT of their own: its system user, its
# directories, the configuration readable by its group, the unit as the agent's.
ctl=$tmp/ctl-gateway
dpkg_root=$tmp/dpkg-root
mkdir -p "$dpkg_root/etc/kestrel3-gateway"
: >"$dpkg_root/etc/kestrel3-gateway/gateway.json"
export DPKG_ROOT=$dpkg_root
calls=$(run_script "$tmp/stubs-with" postinst configure "")
for want in "adduser --system --group" "kestrel3-gateway" \
  "install -d -m 0750 -o kestrel3-gateway -g kestrel3-gateway $dpkg_root/var/lib/kestrel3-gateway" \
  "install -d -m 2750 -o kestrel3-gateway -g adm $dpkg_root/var/log/kestrel3-gateway" \
  "chown root:kestrel3-gateway $dpkg_root/etc/kestrel3-gateway/gateway.json" \
  "chmod 0640 $dpkg_root/etc/kestrel3-gateway/gateway.json" \
  "deb-systemd-helper enable kestrel3-gateway.service"; do
  expect_in "$calls" "$want" "gateway postinst"
done
# The user exists before anything is given to it.
[[ $calls == adduser* ]] || fail "gateway postinst: adduser is not its first call: $calls"
if [ -d /run/systemd/system ]; then
  expect_in "$calls" "deb-systemd-invoke start kestrel3-gateway.service" "gateway postinst"
  expect_in "$(run_script "$tmp/stubs-with" prerm remove)" \
    "deb-systemd-invoke stop kestrel3-gateway.service" "gateway prerm"
else
  ! grep -q "systemctl\|deb-systemd-invoke" <<<"$calls" || fail "gateway postinst without systemd: $calls"
  [ -z "$(run_script "$tmp/stubs-with" prerm remove)" ] || fail "gateway prerm without systemd acted"
fi
# A conffile the administrator deleted stays deleted (chown on it would fail the installation).
rm "$dpkg_root/etc/kestrel3-gateway/gateway.json"
calls=$(run_script "$tmp/stubs-without" postinst configure 1.0)
! grep -q "chown\|chmod\|systemd" <<<"$calls" || fail "gateway postinst, conffile deleted: $calls"
expect_in "$(run_script "$tmp/stubs-with" postrm remove)" "deb-systemd-helper mask kestrel3-gateway.service" \
  "gateway postrm remove"
calls=$(run_script "$tmp/stubs-with" postrm purge)
expect_in "$calls" "deb-systemd-helper purge kestrel3-gateway.service" "gateway postrm purge"
expect_in "$calls" "rm -rf $dpkg_root/var/log/kestrel3-gateway $dpkg_root/var/lib/kestrel3-gateway" \
  "gateway postrm purge"
! grep -q "deluser" <<<"$calls" || fail "gateway postrm purge removes the user: $calls"
unset DPKG_ROOT

# The servers' scripts: the control plane's unit is known to systemd but not enabled or started
# by an installation; an upgrade restarts it only where it runs; purge forgets it.
dpkg-deb -e "$servers_deb" "$tmp/ctl-servers"
ctl=$tmp/ctl-servers
for s in postinst prerm postrm; do sh -n "$ctl/$s" || fail "servers $s does not parse"; done
calls=$(run_script "$tmp/stubs-with" postinst configure "")
expect_in "$calls" "deb-systemd-helper update-state kestrel3-control-plane.service" "servers postinst"
! grep -q "enable\|deb-systemd-invoke" <<<"$calls" || fail "servers postinst enables or starts: $calls"
if [ -d /run/systemd/system ]; then
  expect_in "$(run_script "$tmp/stubs-with" postinst configure 2.4.4)" \
    "deb-systemd-invoke try-restart kestrel3-control-plane.service" "servers postinst on upgrade"
  expect_in "$(run_script "$tmp/stubs-with" prerm remove)" \
    "deb-systemd-invoke stop kestrel3-control-plane.service" "servers prerm"
fi
expect_in "$(run_script "$tmp/stubs-with" postrm purge)" \
  "deb-systemd-helper purge kestrel3-control-plane.service" "servers postrm purge"
calls=$(run_script "$tmp/stubs-without" postinst configure "")
! grep -q "systemd" <<<"$calls" || fail "servers postinst without helpers: $calls"

# Contents: the binary beside etc/ (the default configuration path), the conffile, the unit.
contents=$(dpkg-deb --contents "$agent_deb")
for want in "-rwxr-xr-x root/root" "./usr/lib/kestrel3-agent/bin/agent" \
  "./usr/lib/kestrel3-agent/etc -> /etc/kestrel3-agent" "./etc/kestrel3-agent/cfg.json" \
  "./lib/systemd/system/kestrel3-agent.service" "./usr/share/doc/kestrel3-agent/copyright"; do
  expect_in "$contents" "$want" "dpkg-deb --contents kestrel3-agent"
done
contents=$(dpkg-deb --contents "$servers_deb")
for want in "./usr/lib/kestrel3-agent/bin/transfer_server" "./usr/lib/kestrel3-agent/bin/heartbeat_server" \
  "./lib/systemd/system/kestrel3-control-plane.service" "./etc/kestrel3-control-plane/groups/" \
  "./var/lib/kestrel3-control-plane/scripts/" \
  "./usr/share/doc/kestrel3-agent-servers/examples/group.json"; do
  expect_in "$contents" "$want" "dpkg-deb --contents kestrel3-agent-servers"
done
contents=$(dpkg-deb --contents "$gateway_deb")
for want in "-rwxr-xr-x root/root" "./usr/lib/kestrel3-gateway/bin/gateway" \
  "-rw-r----- root/root" "./etc/kestrel3-gateway/gateway.json" \
  "./lib/systemd/system/kestrel3-gateway.service" "./usr/share/doc/kestrel3-gateway/copyright"; do
  expect_in "$contents" "$want" "dpkg-deb --contents kestrel3-gateway"
done

# lintian: errors fail the check; its warnings are printed for the log.
command -v lintian >/dev/null || fail "lintian is missing: run scripts/install-deps"
lint=$(lintian --fail-on error "$agent_deb" "$servers_deb" "$gateway_deb" 2>&1) || fail "lintian: $lint"
grep -v "running with root privileges" <<<"$lint" || true

# The extracted files: checksums, -v, and -t on the installed configuration.
root=$tmp/root
dpkg-deb -x "$agent_deb" "$root"
(cd "$root" && md5sum --quiet -c "$tmp/ctl-agent/md5sums") || fail "md5sums do not match the files"
agent=$root/usr/lib/kestrel3-agent/bin/agent
[ "$("$agent" -v)" = "$("$build/bin/agent" -v)" ] || fail "extracted agent -v: $("$agent" -v)"
mkdir "$tmp/cwd"
had_log=$([ -e /var/log/kestrel3-agent ] && echo yes || echo no)
out=$(cd "$tmp/cwd" && "$agent" -t -c "$root/etc/kestrel3-agent/cfg.json") ||
  fail "agent -t on the installed configuration: $out"
[ "$(printf '%s\n' "$out" | head -n 1)" = "configuration ok" ] || fail "agent -t printed: $out"
expect_in "$out" 'plugin scripts are kept in the directory /var/lib/kestrel3-agent/plugins/' \
  "agent -t on the installed configuration"
[ -z "$(ls -A "$tmp/cwd")" ] || fail "agent -t created $(ls -A "$tmp/cwd")"
[ "$([ -e /var/log/kestrel3-agent ] && echo yes || echo no)" = "$had_log" ] ||
  fail "agent -t created /var/log/kestrel3-agent"
cfg=$(cat "$root/etc/kestrel3-agent/cfg.json")
for want in '"logdir": "/var/log/kestrel3-agent"' '"datadir": "/var/spool/kestrel3-agent/main"' \
  '"dir": "/var/lib/kestrel3-agent/plugins/"'; do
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

# The extracted gateway: -t on the configuration it installs passes and creates nothing; on a
# file with a misspelt key it fails and names the key.
dpkg-deb -x "$gateway_deb" "$root"
(cd "$root" && md5sum --quiet -c "$tmp/ctl-gateway/md5sums") || fail "gateway md5sums do not match the files"
gateway=$root/usr/lib/kestrel3-gateway/bin/gateway
gw_cfg=$root/etc/kestrel3-gateway/gateway.json
expect_in "$(cat "$gw_cfg")" '"string_log": "/var/log/kestrel3-gateway/strings.jsonl"' "installed gateway.json"
had_log=$([ -e /var/log/kestrel3-gateway ] && echo yes || echo no)
out=$(cd "$tmp/cwd" && "$gateway" -t -c "$gw_cfg" 2>&1) || fail "gateway -t on the installed configuration: $out"
[ -z "$(ls -A "$tmp/cwd")" ] || fail "gateway -t created $(ls -A "$tmp/cwd")"
[ "$([ -e /var/log/kestrel3-gateway ] && echo yes || echo no)" = "$had_log" ] ||
  fail "gateway -t created /var/log/kestrel3-gateway"
sed 's/"max_labels"/"max_lables"/' "$gw_cfg" >"$tmp/bad-gateway.json"
if out=$(cd "$tmp/cwd" && "$gateway" -t -c "$tmp/bad-gateway.json" 2>&1); then
  fail "gateway -t accepted a misspelt key: $out"
fi
expect_in "$out" "max_lables" "gateway -t on a misspelt key"

# The extracted control plane with its unit's flags (its addresses changed to free loopback
# ports, its directories to copies holding the example group file and a script): it loads the
# group, serves the script's digest and the script, and quits on "quit". A flag combination it
# cannot serve is refused before it starts.
dpkg-deb -x "$servers_deb" "$root"
(cd "$root" && md5sum --quiet -c "$tmp/ctl-servers/md5sums") || fail "servers md5sums do not match the files"
hb=$root/usr/lib/kestrel3-agent/bin/heartbeat_server
unit=$root/lib/systemd/system/kestrel3-control-plane.service
for want in "-answers-dir /etc/kestrel3-control-plane/groups" \
  "-scripts /var/lib/kestrel3-control-plane/scripts" "-http 127.0.0.1:8435" "-listen 127.0.0.1"; do
  expect_in "$(grep '^ExecStart=' "$unit")" "$want" "kestrel3-control-plane.service"
done
mkdir -p "$tmp/cp/groups" "$tmp/cp/scripts"
cp "$root/usr/share/doc/kestrel3-agent-servers/examples/group.json" "$tmp/cp/groups/10-example.json"
printf '#!/bin/sh\necho "[]"\n' >"$tmp/cp/scripts/disk_inodes.sh"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
http_port=$(free_port)
(sleep 2; echo quit) | timeout 20 "$hb" -listen 127.0.0.1 -port 0 -answers-dir "$tmp/cp/groups" \
  -scripts "$tmp/cp/scripts" -http "127.0.0.1:$http_port" -stats-seconds 0 >"$tmp/cp/out" 2>&1 &
cp_pid=$!
for _ in $(seq 50); do
  groups=$(curl -sf "http://127.0.0.1:$http_port/groups" || true)
  [ -z "$groups" ] || break
  sleep 0.1
done
script=$(curl -sf "http://127.0.0.1:$http_port/scripts/disk_inodes.sh" || true)
wait $cp_pid || fail "the control plane exited with $?: $(cat "$tmp/cp/out")"
expect_in "$groups" '"File":"10-example.json","InForce":true,"Error":""' "control plane /groups"
expect_in "$groups" "\"Name\":\"disk_inodes.sh\",\"MD5\":\"$(md5sum <"$tmp/cp/scripts/disk_inodes.sh" | cut -d' ' -f1)\"" \
  "control plane /groups"
[ "$script" = '#!/bin/sh
echo "[]"' ] || fail "control plane /scripts/disk_inodes.sh gave: $script"
if out=$("$hb" -scripts "$tmp/cp/scripts" 2>&1 </dev/null); then fail "heartbeat_server took -scripts without -http"; fi
expect_in "$out" "-scripts needs -http" "heartbeat_server -scripts without -http"

# The units, against this host's own units copied into the extracted root (where their
# ExecStart exists). verify exits 0 on ignored settings, so any output is a failure.
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  cp -a --no-clobber /lib/systemd/system/. "$root/lib/systemd/system/"
  for unit in kestrel3-agent.service kestrel3-gateway.service kestrel3-control-plane.service; do
    out=$(systemd-analyze verify --root="$root" "$root/lib/systemd/system/$unit" 2>&1) ||
      fail "systemd-analyze verify $unit: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
  done
else
  echo "systemd-analyze not present: the units are not verified"
fi
echo "package check passed: ${debs[*]##*/}"
