# Shared by the benchmark scripts: an optimised build with settings read from the environment, a
# local HTTPS server over a folder, and timing helpers. Sourced, not run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/bench
source "$root/scripts/lib/local-ca.sh"

build_bench() {
  "$root/scripts/deps"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSKARNWOLD_TEST_OVERRIDES=ON -DSKARNWOLD_TESTS=ON >/dev/null
  cmake --build "$build" --target skarnwold-invoke skarnwold-bench-server >/dev/null
  invoke=$build/tools/invoke/skarnwold-invoke
}

# start_server FOLDER: makes a test CA and a certificate for localhost signed by it, serves FOLDER
# over HTTPS and sets base_url and ca_file; the server stops when the script exits.
start_server() {
  local info=$work/server-info certificates=$work/certificates
  mkdir -p "$certificates"
  ca_file=$certificates/ca.pem
  make_local_ca "$certificates" 2 "Skarnwold Bench CA" server
  rm -f "$info"
  exec {server_input}> >(exec "$build/bench/skarnwold-bench-server" "$1" \
    "$certificates/server.pem" "$certificates/server.key" >"$info")
  for _ in $(seq 100); do
    [[ -s $info ]] && break
    sleep 0.1
  done
  base_url=$(sed -n 1p "$info")
  [[ -n $base_url ]] || { echo "the benchmark server did not start" >&2; exit 1; }
}

# A home folder whose game folder override points at $1, for the Linux flavour the bench build is
# (its data folder, $data_folder, is the XDG one).
make_home() {
  home=${home:-$work/home}
  data_folder=$home/.local/share/skarnwold
  mkdir -p "$data_folder"
  printf '%s' "$1" >"$data_folder/eqdir.txt"
}

# The launcher's command-line runner aimed at the local server and the home folder: "${launcher[@]}"
# COMMAND, with PATCH_BASE_URL set to $1 (default: the server's base address). Call after
# start_server and make_home.
set_launcher() {
  launcher=(env HOME="$home" SKARNWOLD_PATCH_BASE_URL="${1:-$base_url}"
    SKARNWOLD_CA_BUNDLE="$ca_file" "$invoke")
}

# measure NAME COMMAND...: runs the command three times and keeps the fastest wall time (seconds)
# in seconds_NAME, the processor time (user + system, seconds) of that run in cpu_NAME and the
# peak resident memory (MB) of all runs in megabytes_NAME.
measure() {
  local name=$1 best="" best_cpu="" best_memory=0
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
      { cat "$work/stderr" >&2; exit 1; }
    read -r seconds user system kilobytes <"$work/time"
    if [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$seconds
      best_cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    fi
    ((kilobytes > best_memory)) && best_memory=$kilobytes
  done
  printf -v "seconds_$name" '%s' "$best"
  printf -v "cpu_$name" '%s' "$best_cpu"
  printf -v "megabytes_$name" '%s' "$(awk -v k="$best_memory" 'BEGIN { printf "%.1f", k / 1024 }')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# start_nginx FOLDER: nginx serving FOLDER over TLS with a local CA, as scripts/patch-host runs it,
# on one port offering HTTP/2 (and HTTP/1.1), port[h2], and one offering HTTP/1.1 only,
# port[http1.1]; sets ca_file. Every request of a run may share one connection. Each request is
# logged in $nginx_state/access.log as "URI BYTES_SENT". Stop it with stop_nginx.
start_nginx() {
  nginx_state=$work/nginx
  mkdir -p "$nginx_state/temp"
  make_local_ca "$nginx_state" 2 "Skarnwold Bench CA" host
  ca_file=$nginx_state/ca.pem
  free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
  declare -gA port=([h2]=$(free_port) [http1.1]=$(free_port))
  local user_line=""
  ((EUID == 0)) && user_line="user root;"
  cat >"$nginx_state/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $nginx_state/nginx.pid;
error_log $nginx_state/error.log warn;
events { worker_connections 1024; }
http {
  log_format sent '\$request_uri \$body_bytes_sent';
  access_log $nginx_state/access.log sent;
  client_body_temp_path $nginx_state/temp/body;
  proxy_temp_path $nginx_state/temp/proxy;
  fastcgi_temp_path $nginx_state/temp/fastcgi;
  uwsgi_temp_path $nginx_state/temp/uwsgi;
  scgi_temp_path $nginx_state/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
  ssl_certificate $nginx_state/host.pem;
  ssl_certificate_key $nginx_state/host.key;
  server { listen 127.0.0.1:${port[h2]} ssl http2; root $1; }
  server { listen 127.0.0.1:${port[http1.1]} ssl; root $1; }
}
CONF
  nginx -t -q -c "$nginx_state/nginx.conf" -p "$nginx_state"
  nginx -c "$nginx_state/nginx.conf" -p "$nginx_state"
  proxies=()
  cmake --build "$build" --target skarnwold-latency-proxy >/dev/null
}

stop_nginx() {
  local input
  for input in "${proxies[@]}"; do exec {input}>&-; done
  [[ -f $nginx_state/nginx.pid ]] && kill -QUIT "$(cat "$nginx_state/nginx.pid")" 2>/dev/null
  return 0
}

# The processor time, in seconds, that the host's side (nginx's workers and the latency proxies)
# has used so far: on a player's machine it is spent elsewhere.
host_cpu_seconds() {
  local pid ticks=0 fields
  for pid in $(pgrep -f "nginx: worker|skarnwold-latency-proxy"); do
    read -r -a fields <"/proc/$pid/stat" 2>/dev/null || continue
    ticks=$((ticks + fields[13] + fields[14]))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# cpu_split NAME COMMAND...: runs COMMAND once; the processor time of its programs (user + system)
# in cpu_NAME and that of the host's side meanwhile in host_cpu_NAME, in seconds.
cpu_split() {
  local name=$1 before
  shift
  before=$(host_cpu_seconds)
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  printf -v "host_cpu_$name" '%s' "$(awk -v a="$(host_cpu_seconds)" -v b="$before" 'BEGIN { printf "%.2f", a - b }')"
  printf -v "cpu_$name" '%s' "$(awk '{ printf "%.2f", $1 + $2 }' "$work/cpu")"
}

# The bytes nginx sent since the last call, and the requests: sent_bytes, sent_requests.
take_sent() {
  sent_bytes=$(awk '{ sum += $2 } END { print sum + 0 }' "$nginx_state/access.log")
  sent_requests=$(wc -l <"$nginx_state/access.log")
  : >"$nginx_state/access.log"
  kill -USR1 "$(cat "$nginx_state/nginx.pid")"
}

# start_proxy PORT DELAY_MS [DOWN_MBIT]: a delaying proxy (skarnwold-latency-proxy) in front of
# PORT, with the downstream rate limited when DOWN_MBIT is given; sets proxy_port. It stops with
# stop_nginx.
start_proxy() {
  local info=$work/proxy-info-$1-$2-${3:-}
  rm -f "$info"
  exec {proxy_input}> >(exec "$build/bench/skarnwold-latency-proxy" "$@" >"$info")
  proxies+=("$proxy_input")
  for _ in $(seq 100); do
    [[ -s $info ]] && break
    sleep 0.1
  done
  proxy_port=$(sed -n 1p "$info")
  [[ -n $proxy_port ]] || { echo "the latency proxy did not start" >&2; exit 1; }
}

# best_of N NAME COMMAND...: the fastest wall time (seconds) of N runs in seconds_NAME, and the
# peak resident memory (MB) of all runs in megabytes_NAME.
best_of() {
  local count=$1 name=$2 best="" memory=0
  shift 2
  for _ in $(seq "$count"); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
      { cat "$work/stderr" >&2; exit 1; }
    read -r seconds kilobytes <"$work/time"
    if [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$seconds
    fi
    ((kilobytes > memory)) && memory=$kilobytes
  done
  printf -v "seconds_$name" '%s' "$best"
  printf -v "megabytes_$name" '%s' "$(awk -v k="$memory" 'BEGIN { printf "%.1f", k / 1024 }')"
}

