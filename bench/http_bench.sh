#!/usr/bin/env bash
# Throughput and p99 latency of GET /api/bots and GET /api/system/status on a running
# `morvik serve` with a 500-bot inventory (logged in), next to nginx serving the very same
# reply bytes as static files, at 50 and 500 connections. Also the service's RSS.
# Usage: bench/http_bench.sh [build-dir]   (needs wrk and nginx: scripts/bootstrap installs them)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="${1:-$here/build}/morvik"
duration="${DURATION:-10s}"
bots="${BOTS:-500}"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

mkdir -p "$work/configs"
python3 - "$work" "$bots" <<'PY'
import json, os, sys
work, n = sys.argv[1], int(sys.argv[2])
bases = ["BTC","ETH","SOL","XRP","DOGE","ADA","AVAX","LINK","DOT","LTC"]
lines = ["bots:"]
for i in range(n):
    alias = f"user{i%20}-low-{'long' if i%2==0 else 'short'}-{i}"
    d = os.path.join(work, "stacks", alias)
    os.makedirs(os.path.join(d, "user_data"), exist_ok=True)
    pairs = [f"{b}/USDT:USDT" for b in bases[: 3 + i % 6]]
    cfg = {"max_open_trades": 3, "stake_currency": "USDT", "stake_amount": 10, "dry_run": True,
           "exchange": {"name": "binance", "pair_whitelist": pairs, "pair_blacklist": []}}
    with open(os.path.join(d, "user_data", "config.json"), "w") as f:
        json.dump(cfg, f, indent=4)
    with open(os.path.join(d, "compose.yaml"), "w") as f:
        f.write(f"services:\n  {alias}:\n    image: freqtradeorg/freqtrade:stable\n")
    lines += [f"  - alias: {alias}", f"    group: user{i%20}-低倍区",
              f"    path: {d}/user_data/config.json", f"    composePath: {d}/compose.yaml",
              f"    monitorUrl: http://127.0.0.1:{20000+i}"]
open(os.path.join(work, "configs", "bots-bench.yaml"), "w").write("\n".join(lines) + "\n")
open(os.path.join(work, "configs", "users.yaml"), "w").write(
    "settings:\n  stacks_dir: ../stacks\n  templates_dir: ./templates\n"
    "  zones:\n    low: {display_name: 低倍区, leverage: 2, timeframes: [5m]}\n"
    "auth:\n  secret: bench-secret\n  users:\n    - username: admin\n      password: benchpw\n      roles: [admin]\n")
PY

# A stand-in compose tool that answers quickly, so the start-up status scan stays cheap.
mkdir -p "$work/fakebin"
printf '#!/bin/sh\nexit 0\n' > "$work/fakebin/docker-compose"
chmod +x "$work/fakebin/docker-compose"

port=$(freeport)
(cd "$work" && exec env ${MORVIK_ENV:-} PATH="$work/fakebin:$PATH" MORVIK_CONFIG_DIR="$work/configs" "$bin" serve --listen "127.0.0.1:$port" >"$work/morvik.log" 2>&1) &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/system/status" >/dev/null && break; sleep 0.1; done
spid=$(pgrep -f "serve --listen 127.0.0.1:$port" | head -1)

token=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"benchpw"}' "http://127.0.0.1:$port/api/login" |
  sed -n 's/^Set-Cookie: auth_token=\([^;]*\);.*/\1/p')
[ -n "$token" ] || { echo "login failed"; exit 1; }
auth="Authorization: Bearer $token"

mkdir -p "$work/www/api/system"
curl -s -H "$auth" "http://127.0.0.1:$port/api/bots" >"$work/www/api/bots"
curl -s "http://127.0.0.1:$port/api/system/status" >"$work/www/api/system/status"

nport=$(freeport)
cat >"$work/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; root $work/www; location / { } }
}
NGX
mkdir -p "$work/tmp"
chmod -R a+rX "$work"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 0.5
for f in api/bots api/system/status; do  # nginx must serve the very same bytes
  cmp -s <(curl -s "http://127.0.0.1:$nport/$f") "$work/www/$f" || { echo "nginx does not serve $f"; exit 1; }
done

run() {  # name url conns [header]
  local out
  if [ -n "${4:-}" ]; then
    out=$(wrk -t2 -c"$3" -d"$duration" --latency -H "$4" "$2")
  else
    out=$(wrk -t2 -c"$3" -d"$duration" --latency "$2")
  fi
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local xfer non2xx
  xfer=$(awk '/Transfer\/sec/ {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$3" "$rps" "$p99" "$xfer" "${non2xx:-0}"
}

echo "bots=$bots, /api/bots reply $(wc -c <"$work/www/api/bots") bytes, duration $duration per run"
echo
echo "| target | connections | requests/s | p99 | transfer/s | non-2xx |"
echo "|---|---|---|---|---|---|"
rss() { awk '/VmRSS/ {printf "%s %s", $2, $3}' /proc/"$spid"/status; }
peak() { awk '/VmHWM/ {printf "%s %s", $2, $3}' /proc/"$spid"/status; }
rssIdle=$(rss)
for c in 50 500; do
  run "morvik GET /api/bots" "http://127.0.0.1:$port/api/bots" "$c" "$auth"
  run "nginx  /api/bots (same bytes)" "http://127.0.0.1:$nport/api/bots" "$c"
  run "morvik GET /api/system/status" "http://127.0.0.1:$port/api/system/status" "$c"
  run "nginx  /api/system/status (same bytes)" "http://127.0.0.1:$nport/api/system/status" "$c"
  eval "rss$c=\"$(rss) (peak $(peak))\""
done
echo
echo "morvik RSS: idle after start $rssIdle; after the 50-connection runs $rss50; after the 500-connection runs $rss500"
