#!/usr/bin/env bash
# The agent's steady cost beside Prometheus' node exporter, in one run: the agent with every
# collector group at INTERVAL seconds (samples to our transfer server on 127.0.0.1, the host read
# through scripts/host-view, the caps off) and the exporter with comparable collectors (cpu,
# meminfo, loadavg, filefd, filesystem, diskstats, netdev, netstat, processes) on 127.0.0.1,
# scraped with curl every INTERVAL seconds. After a warm-up of two intervals, both are watched
# for SECONDS: CPU per second of the agent (its own, and its reaped children's) and of the
# exporter, from /proc/<pid>/stat, and the agent's wake-ups per second per thread (context
# switches from /proc/<pid>/task/*/status).
# Usage: [AGENT=path] bench/steady_cost.sh [INTERVAL] [SECONDS]   (defaults 1 and 60)
set -euo pipefail
cd "$(dirname "$0")/.."
interval=${1:-1}
seconds=${2:-60}
agent=$(realpath "${AGENT:-build/bin/agent}")
sink_bin=${TRANSFER_SERVER:-build/bin/transfer_server}
exporter=/usr/bin/prometheus-node-exporter

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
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
 "limit": {"cpu_disable": true, "memory_disable": true}, "collector": {${COLLECTOR:-}},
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

scrape_until() {  # end-second
  while [ $SECONDS -lt "$1" ]; do
    curl -s -o /dev/null "http://127.0.0.1:$exp_port/metrics" || true
    sleep "$interval"
  done
}
# utime+stime, and cutime+cstime, in clock ticks.
ticks() { awk '{print $14 + $15, $16 + $17}' "/proc/$1/stat"; }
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
read -r e0 _ < <(ticks $exp_pid)
switches $agent_pid > "$work/sw0"
t0=$(date +%s.%N)
scrape_until $((SECONDS + seconds))
read -r a1 c1 < <(ticks $agent_pid)
read -r e1 _ < <(ticks $exp_pid)
switches $agent_pid > "$work/sw1"
t1=$(date +%s.%N)

hz=$(getconf CLK_TCK)
echo "== $(date -u +%Y-%m-%d), $(nproc) cores, every group at ${interval}s, ${seconds}s watched"
awk -v a0="$a0" -v a1="$a1" -v c0="$c0" -v c1="$c1" -v e0="$e0" -v e1="$e1" -v t0="$t0" \
  -v t1="$t1" -v hz="$hz" 'BEGIN {
  s = t1 - t0; own = (a1 - a0) * 1000 / hz / s; kids = (c1 - c0) * 1000 / hz / s
  ex = (e1 - e0) * 1000 / hz / s
  printf "agent own %.2f ms/s, children %.2f ms/s, whole %.2f ms/s\n", own, kids, own + kids
  printf "node exporter %.2f ms/s; agent/exporter %.2f\n", ex, (ex > 0 ? (own + kids) / ex : 0)
}'
echo "== agent threads: wake-ups per second, CPU ms per second"
join -a 2 "$work/sw0" "$work/sw1" | awk -v t0="$t0" -v t1="$t1" -v hz="$hz" '{
  if (NF == 5) { w = $4 - $2; c = $5 - $3 } else { w = $2; c = $3 }
  printf "%-16s %8.2f %8.2f\n", $1, w / (t1 - t0), c * 1000 / hz / (t1 - t0)
  sw += w; sc += c } END { printf "%-16s %8.2f %8.2f\n", "all", sw / (t1 - t0),
  sc * 1000 / hz / (t1 - t0) }' | sort -k2 -nr
echo "== threads: $(ls /proc/$agent_pid/task | wc -l)"
