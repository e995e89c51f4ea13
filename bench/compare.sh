#!/usr/bin/env bash
# Compares the cost of one game page through tamblor with the bare network and
# with two general-purpose proxies doing a comparable rewrite:
#   direct        wrk -> nginx serving the static game
#   tamblor       wrk -> tamblor (five hooks) -> the static game
#   nginx+lua     wrk -> nginx with a Lua body filter appending a marker -> the game
#   mitmproxy     wrk -> mitmdump with an addon appending a marker -> the game
# for a 30 KB page, a 1 MB page and (tamblor only) a state of 10,000 keys in
# the "ascension" stateset with one key changed per page. Every run is
# `wrk -t1 -c1` (one client, one connection at a time); the table shows p50,
# p99 and requests per second, and p50 and p99 as multiples of the direct figure.
#
# Usage: bench/compare.sh [seconds per run, default 10]
# TAMBLOR_BINARY names the binary (default build/tamblor). Needs root or sudo
# once, to install nginx-light, libnginx-mod-http-lua, mitmproxy and wrk.
# Everything runs on 127.0.0.1 in a temporary directory that is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${TAMBLOR_BINARY:-$root/build/tamblor}
seconds=${1:-10}
[ -x "$binary" ] || { echo "no tamblor binary at $binary (build it first: make build)" >&2; exit 1; }

bash "$root/scripts/install-deps.sh" --bench

work=$(mktemp -d -t tamblor-compare.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx's worker processes read the game's files

# A loopback port below the ephemeral range that no socket uses.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -Htan "sport = :$port")" ]; then echo "$port"; return; fi
  done
}

# Waits (bounded) until the address answers HTTP at all.
wait_for() {
  for _ in $(seq 1 200); do
    if curl -s -o /dev/null --max-time 2 "$1"; then return 0; fi
    sleep 0.05
  done
  echo "nothing answers at $1" >&2
  return 1
}

# ---------------------------------------------------------------- the game
game_port=$(free_port)
mkdir -p "$work/game" "$work/nginx-temp"
page() {  # page FILE BYTES: an HTML page of about BYTES bytes
  local line='<tr><td class="item">a line of an ordinary game page with a <a href="inv_use.php?which=3">link</a></td></tr>'
  {
    echo '<html><head><title>The game</title></head><body><div style="overflow: auto"><center><table>'
    local size=0
    while [ $size -lt "$2" ]; do echo "$line"; size=$((size + ${#line} + 1)); done
    echo '</table></center></div></body></html>'
  } > "$1"
}
page "$work/game/main.php" 30000
page "$work/game/big.php" 1000000
cat > "$work/game/api.php" <<'EOF'
{"status":{"name":"Bob","ascensions":"6","rollover":"1700000000"},"inventory":{"1":"2"}}
EOF
cat > "$work/game/charpane.php" <<'EOF'
<html><script>var turnsplayed = 1,234;
var turnsthisrun = 40;
var rollover = 1700000000;
var pwdhash = "0123abcd4567ef";</script><a target=mainpane href="charsheet.php"><b>Bob</b></a></html>
EOF
cat > "$work/game/charsheet.php" <<'EOF'
<table><tr><td><a href="x">Ascensions:</a></td><td><b>6</b></td></tr><tr><td align=right>Days Played:</td><td><b>3</b></td></tr></table>
EOF
echo '<html>frames</html>' > "$work/game/game.php"
chmod -R a+rX "$work/game"

nginx_common="pid $work/%s.pid; error_log $work/%s-error.log; worker_processes 1; daemon off;
events { worker_connections 1024; }"
nginx_http_common="access_log off; client_body_temp_path $work/nginx-temp/body; proxy_temp_path $work/nginx-temp/proxy;
fastcgi_temp_path $work/nginx-temp/fastcgi; uwsgi_temp_path $work/nginx-temp/uwsgi; scgi_temp_path $work/nginx-temp/scgi;"

# shellcheck disable=SC2059
{
  printf "$nginx_common\n" game game
  cat <<EOF
http {
  $nginx_http_common
  types { } default_type text/html;
  server {
    listen 127.0.0.1:$game_port;
    root $work/game;
    location = /login.php { add_header Set-Cookie "PHPSESSID=benchsession; path=/"; return 302 /game.php; }
  }
}
EOF
} > "$work/game.conf"
nginx -p "$work/" -e "$work/game-error.log" -c "$work/game.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$game_port/main.php"

# ---------------------------------------------------------------- nginx with a Lua body filter
lua_port=$(free_port)
# shellcheck disable=SC2059
{
  echo "load_module /usr/lib/nginx/modules/ndk_http_module.so;"
  echo "load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;"
  printf "$nginx_common\n" lua lua
  cat <<EOF
http {
  $nginx_http_common
  upstream game { server 127.0.0.1:$game_port; keepalive 4; }
  server {
    listen 127.0.0.1:$lua_port;
    location / {
      proxy_pass http://game;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      header_filter_by_lua_block { ngx.header.content_length = nil }
      body_filter_by_lua_block { if ngx.arg[2] then ngx.arg[1] = ngx.arg[1] .. "<!-- marker -->" end }
    }
  }
}
EOF
} > "$work/lua.conf"
nginx -p "$work/" -e "$work/lua-error.log" -c "$work/lua.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$lua_port/main.php"

# ---------------------------------------------------------------- mitmproxy with an addon
mitm_port=$(free_port)
cat > "$work/marker.py" <<'EOF'
def response(flow):
    flow.response.content = flow.response.content + b"<!-- marker -->"
EOF
mitmdump -q --listen-host 127.0.0.1 -p "$mitm_port" --mode "reverse:http://127.0.0.1:$game_port/" \
  --set confdir="$work/mitmproxy" -s "$work/marker.py" > "$work/mitmdump.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$mitm_port/main.php"

# ---------------------------------------------------------------- tamblor
tamblor_port=$(free_port)
run="$work/tamblor"
mkdir -p "$run/scripts" "$run/bin" "$run/data"
printf '#!/bin/sh\nexit 0\n' > "$run/bin/xdg-open"
chmod 755 "$run/bin/xdg-open"
cat > "$run/scripts/intercept.lua" <<'EOF'
return submit_page(request_type, requestpath)
EOF
counting_process='local pages = tonumber(get_state("ascension", "pages")) or 0
set_state("ascension", "pages", tostring(pages + 1))
return text'
echo "$counting_process" > "$run/scripts/process-page.lua"
echo 'return text' > "$run/scripts/automate.lua"
echo 'return text .. "<!-- marker -->"' > "$run/scripts/printer.lua"
echo 'return text' > "$run/scripts/chat.lua"
(cd "$run" && exec env PATH="$run/bin:$PATH" TAMBLOR_DIRECTORY="$run/data/" \
  TAMBLOR_SERVER="http://127.0.0.1:$game_port/" TAMBLOR_PORT="$tamblor_port" "$binary" > "$run/console.txt" 2>&1) &
pids+=($!)
tamblor_pid=$!
for _ in $(seq 1 200); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$tamblor_port/favicon.ico" || true)
  [ -n "$code" ] && [ "$code" != 000 ] && [ "$code" != 503 ] && break
  sleep 0.05
done
curl -s -o /dev/null --max-time 30 --data 'loginname=Bob&password=&secure=bench&challenge=bench' \
  "http://127.0.0.1:$tamblor_port/login.php"
cookie='Cookie: PHPSESSID=benchsession'
marker_check=$(curl -s --max-time 30 -H "$cookie" "http://127.0.0.1:$tamblor_port/main.php" | tail -c 40)
case "$marker_check" in
  *'<!-- marker -->'*) ;;
  *) echo "tamblor does not serve the game page; its console:" >&2; cat "$run/console.txt" >&2; exit 1 ;;
esac

# ---------------------------------------------------------------- measuring
cat > "$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  -- Read errors are left out: wrk counts one for every answer that ends when
  -- the server closes the connection (tamblor's answers carry no length).
  local errors = summary.errors.connect + summary.errors.write + summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %d %d %.0f %d\n", latency:percentile(50), latency:percentile(99),
    summary.requests / (summary.duration / 1e6), errors))
end
EOF

declare -A p50 p99
# Each run starts with the writes of the runs before it done: a run that makes
# tamblor log faster than the disk takes it (the 1 MB pages) leaves queued
# page-load records and gigabytes of write-back, and the next run would
# measure that backlog rather than its own pages. So: wait (bounded) until
# tamblor has written what it had queued (its count of bytes written stays
# the same for half a second), then until the disk has taken it all.
settle() {
  local last=-1 now
  for _ in $(seq 1 120); do
    now=$(awk '/^wchar/ {print $2}' "/proc/$tamblor_pid/io" 2> /dev/null || echo gone)
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.5
  done
  sync
}

# measure LABEL URL [HEADER]: one wrk run (after a short warm-up); prints the line.
measure() {
  local label=$1 url=$2 header=${3:-X-Bench: 1}
  wrk -t1 -c1 -d1s -H "$header" "$url" > /dev/null
  settle
  local result
  result=$(wrk -t1 -c1 -d"${seconds}s" -H "$header" -s "$work/report.lua" "$url" | grep '^RESULT')
  read -r _ a b rps errors <<< "$result"
  p50[$label]=$a
  p99[$label]=$b
  local case=${label%%/*} base=${label%%/*}/direct
  local r50="" r99=""
  if [ -n "${p50[$base]:-}" ]; then
    r50=$(awk -v a="$a" -v b="${p50[$base]}" 'BEGIN { printf "%.1fx", a / b }')
    r99=$(awk -v a="$b" -v b="${p99[$base]}" 'BEGIN { printf "%.1fx", a / b }')
  fi
  printf '%-8s %-10s %9s %9s %9s %9s %9s %7s\n' "$case" "${label#*/}" "$(us "$a")" "$(us "$b")" "$rps" \
    "$r50" "$r99" "$errors"
}
us() { awk -v v="$1" 'BEGIN { if (v >= 1000) printf "%.2fms", v / 1000; else printf "%dus", v }'; }

echo "wrk -t1 -c1, ${seconds} s per run, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "ratios are to the direct figure of the same page"
printf '%-8s %-10s %9s %9s %9s %9s %9s %7s\n' page system p50 p99 req/s p50/dir p99/dir errors
for size in 30KB 1MB; do
  path=/main.php
  [ $size = 1MB ] && path=/big.php
  measure "$size/direct" "http://127.0.0.1:$game_port$path"
  measure "$size/tamblor" "http://127.0.0.1:$tamblor_port$path" "$cookie"
  measure "$size/nginx+lua" "http://127.0.0.1:$lua_port$path"
  measure "$size/mitmproxy" "http://127.0.0.1:$mitm_port$path"
done

# How far the state database is behind the state files right after the runs:
# the page counter of the ascension stateset in both.
state_file="$run/data/state/ascension-Bob-7.state"
state_db="$run/data/state/character-Bob.state.sqlite3"
in_file=$(grep -o '("pages","[0-9]*")' "$state_file" | grep -o '[0-9]\+' || echo 0)
in_table=$(sqlite3 "file:$state_db?mode=ro" "SELECT value FROM ascension_7 WHERE name = 'pages';" 2>/dev/null || echo 0)

# The 10,000-key state: one page with a seeding hook, then the counting hook again.
cat > "$run/scripts/process-page.lua" <<'EOF'
for i = 1, 10000 do set_state("ascension", string.format("seed.%05d", i), "value of key " .. i) end
return text
EOF
seed_start=$(date +%s.%N)
curl -s -o /dev/null --max-time 300 -H "$cookie" "http://127.0.0.1:$tamblor_port/main.php"
seed_end=$(date +%s.%N)
echo "$counting_process" > "$run/scripts/process-page.lua"
measure "10k-keys/direct" "http://127.0.0.1:$game_port/main.php"
measure "10k-keys/tamblor" "http://127.0.0.1:$tamblor_port/main.php" "$cookie"

echo
awk -v a="$seed_start" -v b="$seed_end" 'BEGIN { printf "one page whose hook sets 10,000 keys: %.2f s\n", b - a }'
echo "state database after the 30 KB and 1 MB runs: $in_file pages in the state file, $in_table in the table"
awk -v t="${p50[30KB/tamblor]}" -v m="${p50[30KB/mitmproxy]}" -v n="${p50[30KB/nginx+lua]}" \
  -v big="${p50[1MB/tamblor]}" -v k="${p50[10k-keys/tamblor]}" 'BEGIN {
  printf "tamblor p50, 30 KB: %.2fx mitmproxy'"'"'s, %.1fx nginx+lua'"'"'s; 1 MB: %.2f ms more than 30 KB; 10,000 keys: %.2fx the 30 KB p50\n",
    t / m, t / n, (big - t) / 1000, k / t }'
