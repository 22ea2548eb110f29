#!/usr/bin/env bash
# Times check_for_updates over a game folder of about 1 GB in files of mixed sizes, every file up
# to date (so every file is hashed), with a warm cache. Compares it with `openssl dgst -sha256` run
# on two cores (the like-for-like ratio: the same SHA code on the same cores) and, for reference
# only, with coreutils' sha256sum over the same files, and prints the ratios and the launcher's
# peak memory.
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
  # 1000 x 4 KiB: 1044 MiB in 1351 files.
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
1000 4"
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
measure check "${launcher[@]}" check_for_updates
measure sha256sum sha256sum "${relative[@]}"
measure openssl bash -c openssl_both_cores

bytes=$(du -cb "${relative[@]}" | tail -1 | cut -f1)
largest=$(find . -name '*.bin' -printf '%s\n' | sort -n | tail -1)
echo "game folder: ${#relative[@]} files, $((bytes / 1048576)) MiB, largest $((largest / 1048576)) MiB; cores: $(nproc)"
echo "load average before: $load_before"
echo "check_for_updates:             ${seconds_check} s (cpu ${cpu_check} s), peak memory ${megabytes_check} MB"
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
