#!/usr/bin/env bash
# The agent's steady cost beside the programs an operator would run instead, in one run: the
# agent with every collector group at INTERVAL seconds (the example configuration's collector
# filters, samples to our transfer server on 127.0.0.1, the host read through scripts/host-view,
# the caps off); Prometheus' node exporter with comparable collectors (cpu, meminfo, loadavg,
# filefd, filesystem, diskstats, netdev, netstat, processes) on 127.0.0.1, scraped with curl every
# INTERVAL seconds; collectd with cpu, memory, swap, load, df, disk, interface, tcpconns and
# processes at INTERVAL, sending to 127.0.0.1 over its network plugin; and netdata with its
# defaults at "update every" = INTERVAL, its web server on 127.0.0.1. After a warm-up of two
# intervals all are watched for SECONDS: CPU per second of each process tree (the process, its
# live children and its reaped ones) from /proc/<pid>/stat, resident and proportional memory,
# and the agent's wake-ups and CPU per second per thread (context switches from
# /proc/<pid>/task/*/status). SKIP_OTHERS=1 runs the agent alone.
# Usage: [AGENT=path] bench/steady_cost.sh [INTERVAL] [SECONDS]   (defaults 1 and 60)
set -euo pipefail
trap 'echo "steady_cost: failed at line $LINENO" >&2' ERR
cd "$(dirname "$0")/.."
interval=${1:-1}
seconds=${2:-60}
agent=$(realpath "${AGENT:-build/bin/agent}")
sink_bin=${TRANSFER_SERVER:-build/bin/transfer_server}
exporter=/usr/bin/prometheus-node-exporter
others=$([ "${SKIP_OTHERS:-0}" = 1 ] && echo 0 || echo 1)
collector=${COLLECTOR-$(python3 -c 'import json, sys
print(json.dumps(json.load(open("etc/cfg.example.json"))["collector"])[1:-1])')}

work=$(mktemp -d)
pids=()
extra_dirs=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work" "${extra_dirs[@]}"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

sink_port=$(free_port)
"$sink_bin" -port "$sink_port" -stats-seconds 0 < /dev/null > "$work/sink.log" 2>&1 &
pids+=($!)
scripts/host-view "$work/host"
http_port=$(free_port)
cat > "$work/cfg.json" <<CFG
{"ip": "127.0.0.1", "zk": "", "hostroot": "$work/host", "plugin": {}, "heartbeat": {},
 "transfer": {"enabled": true, "addr": "127.0.0.1:$sink_port", "interval": $interval, "timeout": 5},
 "interval": {"cpu": $interval, "net": $interval, "mem": $interval, "load": $interval,
              "diskio": $interval, "agent": $interval},
 "log": {"logdir": "$work/log", "logprefix": "agent", "loglevel": "INFO"},
 "limit": {"cpu_disable": true, "memory_disable": true}, "collector": {$collector},
 "http": {"enabled": true, "listen_port": $http_port},
 "package": {"size": 1000, "frequency": 10, "queuelen": 10000},
 "resend": {"enabled": true, "datadir": "$work/spool"}}
CFG
(cd "$work" && exec "$agent" -c "$work/cfg.json") > "$work/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)

exp_port=$(free_port)
"$exporter" --web.listen-address="127.0.0.1:$exp_port" --collector.disable-defaults \
  --collector.cpu --collector.meminfo --collector.loadavg --collector.filefd \
  --collector.filesystem --collector.diskstats --collector.netdev --collector.netstat \
  --collector.processes > "$work/exporter.log" 2>&1 &
exp_pid=$!
pids+=($exp_pid)

collectd_pid=0 netdata_pid=0
if [ "$others" = 1 ]; then
  mkdir -p "$work/collectd"
  cat > "$work/collectd.conf" <<CONF
Hostname "bench"
BaseDir "$work/collectd"
PIDFile "$work/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval $interval
LoadPlugin cpu
LoadPlugin memory
LoadPlugin swap
LoadPlugin load
LoadPlugin df
LoadPlugin disk
LoadPlugin interface
LoadPlugin tcpconns
LoadPlugin processes
LoadPlugin network
<Plugin tcpconns>
  ListeningPorts false
  AllPortsSummary true
</Plugin>
<Plugin network>
  Server "127.0.0.1" "$(free_port)"
</Plugin>
CONF
  /usr/sbin/collectd -f -C "$work/collectd.conf" < /dev/null > "$work/collectd.log" 2>&1 &
  collectd_pid=$!
  pids+=($collectd_pid)

  # netdata drops to its own user, which cannot enter the private work directory.
  nd=$(mktemp -d)
  extra_dirs+=("$nd")
  chmod 755 "$nd"
  mkdir -p "$nd/cache" "$nd/lib" "$nd/log" "$nd/run"
  chown -R netdata: "$nd" 2>/dev/null || true
  nd_port=$(free_port)
  cat > "$nd/netdata.conf" <<CONF
[global]
  update every = $interval
  run as user = netdata
  cache directory = $nd/cache
  lib directory = $nd/lib
  log directory = $nd/log
  pid file = $nd/run/netdata.pid
[web]
  bind to = 127.0.0.1:$nd_port
[registry]
  enabled = no
[cloud]
  enabled = no
[ml]
  enabled = no
CONF
  cat > "$nd/cloud.conf" <<CONF
[global]
  enabled = no
CONF
  DO_NOT_TRACK=1 /usr/sbin/netdata -D -c "$nd/netdata.conf" < /dev/null > "$nd/netdata.out" 2>&1 &
  netdata_pid=$!
  pids+=($netdata_pid)
fi

scrape_until() {  # end-second
  while [ $SECONDS -lt "$1" ]; do
    curl -s -o /dev/null "http://127.0.0.1:$exp_port/metrics" || true
    sleep "$interval"
  done
}
# utime+stime, and cutime+cstime, in clock ticks.
ticks() { awk '{print $14 + $15, $16 + $17}' "/proc/$1/stat"; }
# "pid ppid ticks" of every process: ticks = utime+stime+cutime+cstime. One awk over all stat
# files (the command name may hold blanks and parentheses: the fields follow its last ") ").
all_procs() {
  awk '{ p = 0; for (i = length($0); i > 0; --i) if (substr($0, i, 2) == ") ") { p = i; break }
         split(substr($0, p + 2), f, " "); print $1, f[2], f[12] + f[13] + f[14] + f[15] }' \
    /proc/[0-9]*/stat 2>/dev/null || true  # a process that ended meanwhile: exit status 2
}
# The pids of the tree under (and including) a root.
tree_pids() {
  all_procs | awk -v root="$1" '{ ppid[$1] = $2 } END { for (p in ppid) { q = p
    while (q != "" && q != 0 && q != root) q = ppid[q]; if (q == root) print p } }'
}
# The CPU ticks of a whole process tree: every live process under the root, and what the reaped
# ones left in their parents' cutime and cstime.
tree_ticks() {
  [ "$1" = 0 ] && { echo 0; return; }
  all_procs | awk -v root="$1" '{ ppid[$1] = $2; t[$1] = $3 } END { for (p in ppid) { q = p
    while (q != "" && q != 0 && q != root) q = ppid[q]; if (q == root) sum += t[p] }
    print sum + 0 }'
}
# Resident and proportional set size in MB, summed over the process tree.
tree_memory() {
  [ "$1" = 0 ] && { echo "- -"; return; }
  tree_pids "$1" | while read -r p; do cat "/proc/$p/smaps_rollup" 2>/dev/null; done |
    awk '/^Rss:/ {r += $2} /^Pss:/ {p += $2} END {printf "%.1f %.1f\n", r / 1024, p / 1024}'
}
switches() {  # per thread name: voluntary + involuntary context switches, CPU ticks
  for t in /proc/"$1"/task/*; do
    name=$(cat "$t/comm" 2>/dev/null) || continue  # a thread that just ended
    sw=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status" 2>/dev/null) || continue
    cpu=$(sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}') || continue
    echo "$name $sw $cpu"
  done | awk '{a[$1] += $2; c[$1] += $3} END {for (n in a) print n, a[n], c[n]}' | sort
}

scrape_until $((SECONDS + 2 * interval + 2))
read -r a0 c0 < <(ticks $agent_pid)
ak0=$(tree_ticks $agent_pid)
read -r e0 _ < <(ticks $exp_pid)
cd0=$(tree_ticks $collectd_pid)
nd0=$(tree_ticks $netdata_pid)
switches $agent_pid > "$work/sw0"
t0=$(date +%s.%N)
scrape_until $((SECONDS + seconds))
read -r a1 c1 < <(ticks $agent_pid)
ak1=$(tree_ticks $agent_pid)
read -r e1 _ < <(ticks $exp_pid)
cd1=$(tree_ticks $collectd_pid)
nd1=$(tree_ticks $netdata_pid)
switches $agent_pid > "$work/sw1"
t1=$(date +%s.%N)
mem_agent=$(tree_memory $agent_pid)
mem_exp=$(tree_memory $exp_pid)
mem_cd=$(tree_memory $collectd_pid)
mem_nd=$(tree_memory $netdata_pid)

hz=$(getconf CLK_TCK)
echo "== $(date -u +%Y-%m-%d), $(nproc) cores, every group at ${interval}s, ${seconds}s watched"
awk -v a0="$a0" -v a1="$a1" -v c0="$c0" -v c1="$c1" -v e0="$e0" -v e1="$e1" -v t0="$t0" \
  -v t1="$t1" -v hz="$hz" -v ak0="$ak0" -v ak1="$ak1" -v cd0="$cd0" -v cd1="$cd1" \
  -v nd0="$nd0" -v nd1="$nd1" -v others="$others" 'BEGIN {
  s = t1 - t0; own = (a1 - a0) * 1000 / hz / s; kids = (c1 - c0) * 1000 / hz / s
  whole = (ak1 - ak0) * 1000 / hz / s
  ex = (e1 - e0) * 1000 / hz / s; cd = (cd1 - cd0) * 1000 / hz / s; nd = (nd1 - nd0) * 1000 / hz / s
  printf "agent own %.2f ms/s, reaped children %.2f ms/s, whole tree %.2f ms/s\n", own, kids, whole
  printf "node exporter %.2f ms/s; agent/exporter %.2f\n", ex, (ex > 0 ? whole / ex : 0)
  if (others) {
    printf "collectd %.2f ms/s; agent/collectd %.2f\n", cd, (cd > 0 ? whole / cd : 0)
    printf "netdata %.2f ms/s; agent/netdata %.2f\n", nd, (nd > 0 ? whole / nd : 0)
    cheapest = ex; if (cd < cheapest) cheapest = cd; if (nd < cheapest) cheapest = nd
    printf "agent/cheapest %.2f\n", (cheapest > 0 ? whole / cheapest : 0)
  }
}'
echo "== memory, RSS / PSS MB (process tree): agent $mem_agent; node exporter $mem_exp;" \
  "collectd $mem_cd; netdata $mem_nd"
echo "== agent threads: wake-ups per second, CPU ms per second"
join -a 2 "$work/sw0" "$work/sw1" | awk -v t0="$t0" -v t1="$t1" -v hz="$hz" '{
  if (NF == 5) { w = $4 - $2; c = $5 - $3 } else { w = $2; c = $3 }
  printf "%-16s %8.2f %8.2f\n", $1, w / (t1 - t0), c * 1000 / hz / (t1 - t0)
  sw += w; sc += c } END { printf "%-16s %8.2f %8.2f\n", "all", sw / (t1 - t0),
  sc * 1000 / hz / (t1 - t0) }' | sort -k2 -nr
echo "== threads: $(ls /proc/$agent_pid/task | wc -l)"
