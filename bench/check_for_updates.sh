#!/usr/bin/env bash
# Times check_for_updates over a game folder of about 1 GB in 2,351 files of mixed sizes, every
# file up to date. Prints, warm:
#   - the full check (every file hashed, {"full": true}) against `openssl dgst -sha256` run on two
#     cores (the like-for-like ratio: the same SHA code on the same cores) and, for reference only,
#     coreutils' sha256sum over the same files, with the launcher's peak memory;
#   - the first check (no digest cache yet), the second check (the cache written by the first) and
#     the floor of any check: curl fetching the manifest, then a stat-only walk of the folder
#     (`find -printf '%s %T@'`). Goal: second check <= 2x the floor.
# And, where the page cache can be dropped (as root), the second check cold against a full check
# cold. Goal: <= 0.2x.
#
#   bench/check_for_updates.sh [WORK_FOLDER]   (default: a temporary folder, removed at the end)
source "$(dirname "$0")/common.sh"
work=${1:-$(mktemp -d)}
[[ -n ${1:-} ]] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
build_bench

game=$work/game
served=$work/served
mkdir -p "$game" "$served/patch"
if [[ ! -f $game/.complete ]]; then
  echo "making the game folder in $game" >&2
  # count size-in-KiB: 1 x 256 MiB, 2 x 128, 4 x 64, 8 x 16, 16 x 4, 64 x 1 MiB, 256 x 64 KiB,
  # 2000 x 4 KiB: 1048 MiB in 2351 files.
  while read -r count kib; do
    for index in $(seq "$count"); do
      mkdir -p "$game/data$((index % 8))"
      head -c "$((kib * 1024))" /dev/urandom >"$game/data$((index % 8))/file-${kib}k-$index.bin"
    done
  done <<<"1 262144
2 131072
4 65536
8 16384
16 4096
64 1024
256 64
2000 4"
  touch "$game/.complete"
fi
(cd "$game" && find . -name '*.bin' -printf '%P\n' | sort) >"$work/files"
mapfile -t relative <"$work/files"
cd "$game"

# The manifest lists every file with its true size and digest. Making it also warms the cache.
sha256sum "${relative[@]}" | awk -v q='"' '
  BEGIN { printf "{\"version\": \"bench\", \"patch_url_base\": \"unused\", \"files\": [" }
  { cmd = "stat -c %s " q $2 q; cmd | getline size; close(cmd)
    printf "%s{\"path\": \"%s\", \"sha256\": \"%s\", \"size\": %s}", (NR > 1 ? ", " : ""), $2, $1, size }
  END { print "]}" }' >"$served/patch/manifest.json"
# The host serves the manifest as an operator's nginx does with gzip_static: a gzip made once, when
# the host is published, beside the plain file. Compressing it at every request (the bench server
# would pick brotli at its slowest setting for the launcher's Accept-Encoding) costs the host more
# than the whole second check.
gzip -9 -k -n -f "$served/patch/manifest.json"

start_server "$served"
make_home "$game"
set_launcher
answer=$("${launcher[@]}" check_for_updates)
[[ $answer == *'"files_to_update":[]'* ]] || { echo "unexpected answer: $answer" >&2; exit 1; }

# Two lists of about equal bytes, largest files first, one for each `openssl dgst`.
(cd "$game" && find . -name '*.bin' -printf '%s %P\n' | sort -rn) | awk '
  { if (a <= b) { a += $1; print $2 > "'"$work"'/half-a" } else { b += $1; print $2 > "'"$work"'/half-b" } }'
openssl_both_cores() {
  xargs -a "$work/half-a" openssl dgst -sha256 >/dev/null &
  xargs -a "$work/half-b" openssl dgst -sha256 >/dev/null &
  wait
}
export -f openssl_both_cores
export work

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
measure check "${launcher[@]}" check_for_updates '{"full": true}'
measure sha256sum sha256sum "${relative[@]}"
measure openssl bash -c openssl_both_cores

bytes=$(du -cb "${relative[@]}" | tail -1 | cut -f1)
largest=$(find . -name '*.bin' -printf '%s\n' | sort -n | tail -1)
echo "game folder: ${#relative[@]} files, $((bytes / 1048576)) MiB, largest $((largest / 1048576)) MiB; cores: $(nproc)"
echo "load average before: $load_before"
echo "check_for_updates (full):      ${seconds_check} s (cpu ${cpu_check} s), peak memory ${megabytes_check} MB"
echo "sha256sum:                     ${seconds_sha256sum} s (cpu ${cpu_sha256sum} s)"
echo "openssl dgst -sha256 x 2:      ${seconds_openssl} s (cpu ${cpu_openssl} s)"
echo "cache: warm (making the manifest read every file just before; best of 3 runs each)"
# Like for like: the same SHA-256 code (OpenSSL's, with the processor's SHA instructions) on the
# same number of cores. This is the figure that judges the launcher.
echo "time relative to openssl x 2:  $(ratio "$seconds_check" "$seconds_openssl") (goal <= 1.2; like for like: OpenSSL's SHA-256 on 2 cores)"
# Not like for like: coreutils' portable SHA-256 on one core against OpenSSL's SHA instructions on
# every core. Printed as a reference point of what a naive script would cost, not as a goal.
echo "ratio to sha256sum:            $(ratio "$seconds_sha256sum" "$seconds_check") (reference only: coreutils' portable code on 1 core against OpenSSL's SHA instructions on $(nproc))"
echo "openssl speed -evp sha256 (one core, 256 KiB blocks):"
openssl speed -evp sha256 -bytes 262144 -seconds 2 2>/dev/null | tail -1

# The digest cache: first check (none yet), second check (the first one's), and the floor.
cache_file="$home/.cache/skarnwold/digest-cache.bin"
export cache_file
first_check() {
  rm -f "$cache_file"
  "${launcher[@]}" check_for_updates
}
# curl asks for a compressed answer as the launcher does; both get the gzip made once.
floor_check() {
  curl -sS --fail --compressed --cacert "$ca_file" -o /dev/null "$base_url/patch/manifest.json"
  find "$game" -printf '%s %T@\n' >/dev/null
}
# best_of VARIABLE RUNS FUNCTION [BEFORE]: the fastest of RUNS runs of FUNCTION, in milliseconds,
# in VARIABLE; BEFORE, when given, runs before each (untimed).
best_of() {
  local best="" start elapsed run
  for ((run = 0; run < $2; run++)); do
    [[ -n ${4:-} ]] && "$4"
    start=$EPOCHREALTIME
    "$3" >/dev/null
    elapsed=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
    if [[ -z $best ]] || awk -v a="$elapsed" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$elapsed
    fi
  done
  printf -v "$1" '%s' "$best"
}
second_check() { "${launcher[@]}" check_for_updates; }
full_check() { "${launcher[@]}" check_for_updates '{"full": true}'; }

best_of ms_first 5 first_check
first_check >/dev/null
[[ -s $cache_file ]] || { echo "the first check wrote no digest cache" >&2; exit 1; }
answer=$(second_check)
[[ $answer == *'"files_to_update":[]'* ]] || { echo "unexpected answer: $answer" >&2; exit 1; }
best_of ms_second 5 second_check
best_of ms_floor 5 floor_check
echo "digest cache: $(stat -c %s "$cache_file") bytes for ${#relative[@]} files"
echo "manifest: $(stat -c %s "$served/patch/manifest.json") bytes, served as a gzip of $(stat -c %s "$served/patch/manifest.json.gz") bytes made beforehand"
echo "first check (no cache):        ${ms_first} ms"
echo "second check (cached):         ${ms_second} ms"
echo "floor (curl --compressed + stat walk): ${ms_floor} ms"
echo "second check / floor (warm):   $(ratio "$ms_second" "$ms_floor") (goal <= 2; best of 5 each)"

# Cold: each run after dropping the page cache (root only).
drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }
if drop_caches 2>/dev/null; then
  best_of cold_full 3 full_check drop_caches
  best_of cold_second 3 second_check drop_caches
  best_of cold_floor 3 floor_check drop_caches
  echo "full check, cold:              ${cold_full} ms"
  echo "second check, cold:            ${cold_second} ms"
  echo "floor, cold:                   ${cold_floor} ms"
  echo "cold second / cold full:       $(ratio "$cold_second" "$cold_full") (goal <= 0.2; best of 3 each)"
else
  echo "cold figures skipped: the page cache cannot be dropped here (needs root)"
fi
