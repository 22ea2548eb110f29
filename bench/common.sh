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

# A home folder whose game folder override points at $1.
make_home() {
  home=$work/home
  mkdir -p "$home/Library/Application Support/Skarnwold"
  printf '%s' "$1" >"$home/Library/Application Support/Skarnwold/eqdir.txt"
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
