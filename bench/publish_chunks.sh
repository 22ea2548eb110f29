#!/usr/bin/env bash
# Times "skarnwold-publish store" (chunking, hashing, compressing and writing the chunk store) over
# a client folder of about 1 GB at zstd level 3, against `zstd -T2` at the same level (zstd's
# default) compressing the same files, and prints the two side by side with their ratio. Also times a
# second publish with nothing changed, which only chunks and hashes.
#
#   bench/publish_chunks.sh [SIZE_MB] [WORK_FOLDER]   (default 1024; a temporary folder)
#
# Given a WORK_FOLDER, the generated client is kept there and reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-1024}

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARNWOLD_TESTS=OFF >/dev/null
cmake --build "$build" --target skarnwold-publish >/dev/null
publish="$build/tools/publish/skarnwold-publish"

if [[ -n ${2:-} ]]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
client="$work/client-$size_mb"
if [[ ! -d $client ]]; then
  mkdir -p "$client.part/Resources" "$client.part/maps"
  # Like a game client: a third already compressed (random bytes), a third text-like (base64),
  # a third very repetitive (tables and padding), in one large file, medium ones and small ones.
  third=$((size_mb / 3))
  head -c "${third}M" /dev/urandom >"$client.part/Resources/textures.pak"
  for i in $(seq 1 8); do
    head -c "$((third * 1024 * 3 / 32))K" /dev/urandom | base64 -w 76 \
      >"$client.part/Resources/zone$i.s3d"
  done
  for i in $(seq 1 400); do
    # yes ends on the closed pipe; that is its way to stop, not a failure.
    { yes "$(head -c 300 /dev/urandom | base64 -w 0) $i" || true; } |
      head -c "$((third * 1024 / 400))K" >"$client.part/maps/map$i.txt"
  done
  mv "$client.part" "$client"
fi
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
bytes=$(du -sb "$client" | cut -f1)
mapfile -d '' files < <(find "$client" -type f -print0 | sort -z)

# The cache is warmed by a first read; each is timed three times and the best run kept.
cat "${files[@]}" >/dev/null
best() {
  local best_time=""
  for _ in 1 2 3; do
    [[ -n ${before:-} ]] && eval "$before"
    local start end elapsed
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    elapsed=$(echo "$end - $start" | bc -l)
    if [[ -z "$best_time" ]] || (($(echo "$elapsed < $best_time" | bc -l))); then best_time=$elapsed; fi
  done
  echo "$best_time"
}
before="rm -rf '$work/host'"
publish_time=$(best "$publish" store "$client" "$work/host" --key "$work/key.sec" --level 3)
before="rm -f '$work/client.zst'"
zstd_time=$(best sh -c 'zstd -T2 -3 -q -c "$@" >"$0"' "$work/client.zst" "${files[@]}")
before=""
again_time=$(best "$publish" store "$client" "$work/host" --key "$work/key.sec" --level 3)
stored=$(du -sb "$work/host/patch/store/chunks" | cut -f1)
zstd_bytes=$(stat -c %s "$work/client.zst")

printf 'files: %s, bytes: %s, cores: %s, load before the run: %s; cache: warm\n' \
  "${#files[@]}" "$bytes" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'skarnwold-publish store, fresh: %6.2f s (%4.0f MB/s), chunks %s bytes\n' "$publish_time" \
  "$(echo "$bytes / $publish_time / 1000000" | bc -l)" "$stored"
printf 'zstd -T2 -3 of the same files: %6.2f s (%4.0f MB/s), %s bytes\n' "$zstd_time" \
  "$(echo "$bytes / $zstd_time / 1000000" | bc -l)" "$zstd_bytes"
printf 'ratio publish / zstd:          %6.2fx (goal 1.5x or less)\n' \
  "$(echo "$publish_time / $zstd_time" | bc -l)"
printf 'publish again, nothing new:    %6.2f s\n' "$again_time"
