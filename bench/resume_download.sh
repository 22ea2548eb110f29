#!/usr/bin/env bash
# The client archive over a player's link that drops once: a host limited to RATE_MB MB/s per
# connection (default 40) that cuts the connection once at 70% of a SIZE_MB MB archive (default
# 200, one stored entry of random bytes). Side by side, in alternating order, best of 3:
#   launcher  skarnwold-invoke download_base_client (resumes by itself, then unpacks)
#   curl      curl --continue-at - retried by a shell loop until it succeeds, then bsdtar -x
# Prints the time ratio (goal <= 1.1) and the body bytes the host sent for the launcher's run
# against the archive's size (goal <= 1.05). Warm: the archive is in the page cache.
source "$(dirname "$0")/common.sh"
size_mb=${SIZE_MB:-200}
rate_mb=${RATE_MB:-40}
work=$(mktemp -d /tmp/skarnwold-resume-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

build_bench
cmake --build "$build" --target skarnwold-flaky-host >/dev/null
host_program=$build/bench/skarnwold-flaky-host

mkdir -p "$work/source/everquest_rof2"
head -c "$((size_mb * 1000 * 1000))" /dev/urandom >"$work/source/everquest_rof2/eqgame.exe"
(cd "$work/source" && zip -q -0 -r "$work/client.zip" everquest_rof2)
archive_size=$(stat -c %s "$work/client.zip")
cut_at=$((archive_size * 7 / 10))
rate=$((rate_mb * 1000 * 1000))

# start_host: a fresh host (its one cut not yet spent); sets host_url, host_ca and host_input.
start_host() {
  rm -f "$work/host-info"
  exec {host_input}> >(exec "$host_program" "$work/client.zip" "$rate" "$cut_at" >"$work/host-info")
  for _ in $(seq 100); do
    [[ $(wc -l <"$work/host-info" 2>/dev/null || echo 0) -ge 2 ]] && break
    sleep 0.1
  done
  host_url=$(sed -n 1p "$work/host-info")
  host_ca=$(sed -n 2p "$work/host-info")
  [[ -n $host_url ]] || { echo "the flaky host did not start" >&2; exit 1; }
}

# stop_host: ends the host and sets host_sent to the body bytes it sent.
stop_host() {
  exec {host_input}>&-
  for _ in $(seq 100); do
    [[ $(wc -l <"$work/host-info") -ge 3 ]] && break
    sleep 0.1
  done
  host_sent=$(sed -n 3p "$work/host-info")
}

run_launcher() {
  rm -rf "$work/home"
  mkdir -p "$work/home/.local/share/skarnwold"
  start_host
  local started=$(date +%s.%N)
  env HOME="$work/home" SKARNWOLD_PATCH_BASE_URL="$host_url" SKARNWOLD_CA_BUNDLE="$host_ca" \
    "$invoke" download_base_client >/dev/null 2>&1 || { echo "the launcher failed" >&2; exit 1; }
  launcher_seconds=$(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN { print a - b }')
  stop_host
  launcher_sent=$host_sent
  cmp -s "$work/source/everquest_rof2/eqgame.exe" \
    "$work/home/.local/share/skarnwold/everquest_rof2/eqgame.exe" ||
    { echo "the launcher's unpacked file differs" >&2; exit 1; }
}

run_curl() {
  rm -rf "$work/curl" && mkdir -p "$work/curl"
  start_host
  local started=$(date +%s.%N)
  until curl -sS --cacert "$host_ca" --continue-at - -o "$work/curl/client.zip" \
    "${host_url}patch/client/skarnwold-client-v1.1.zip" 2>/dev/null; do :; done
  bsdtar -xf "$work/curl/client.zip" -C "$work/curl"
  curl_seconds=$(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN { print a - b }')
  stop_host
}

best_launcher="" best_curl=""
for round in 1 2 3; do
  if ((round % 2)); then run_launcher; run_curl; else run_curl; run_launcher; fi
  best_launcher=$(awk -v a="$launcher_seconds" -v b="$best_launcher" 'BEGIN { print (b == "" || a < b) ? a : b }')
  best_curl=$(awk -v a="$curl_seconds" -v b="$best_curl" 'BEGIN { print (b == "" || a < b) ? a : b }')
done
printf 'archive %s bytes at %s MB/s per connection, cut once at 70%% (warm)\n' "$archive_size" "$rate_mb"
printf 'launcher download_base_client: %.2f s   curl --continue-at loop + bsdtar: %.2f s   ratio %.2f (goal <= 1.1)\n' \
  "$best_launcher" "$best_curl" "$(awk -v a="$best_launcher" -v b="$best_curl" 'BEGIN { print a / b }')"
printf 'bytes the host sent for the launcher: %s of %s, ratio %.3f (goal <= 1.05)\n' \
  "$launcher_sent" "$archive_size" "$(awk -v a="$launcher_sent" -v b="$archive_size" 'BEGIN { print a / b }')"
