#!/usr/bin/env bash
# Times "skarnwold-publish manifest" over a client folder of about 1 GB in files of mixed sizes,
# against sha256sum over the same files, with a warm cache, and prints the figures.
#
#   bench/publish_manifest.sh [SIZE_MB]      (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-1024}

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARNWOLD_TESTS=OFF >/dev/null
cmake --build "$build" --target skarnwold-publish >/dev/null
publish="$build/tools/publish/skarnwold-publish"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
client="$work/client"
mkdir -p "$client/Resources" "$client/maps"
# One large file (a third), a few medium ones, many small ones.
large=$((size_mb / 3))
head -c "${large}M" /dev/urandom >"$client/Resources/large.pak"
remaining=$((size_mb - large))
for i in $(seq 1 8); do head -c "$((remaining * 1024 / 16))K" /dev/urandom >"$client/Resources/medium$i.s3d"; done
small_total_kb=$((remaining * 1024 / 2))
for i in $(seq 1 500); do head -c "$((small_total_kb / 500))K" /dev/urandom >"$client/maps/small$i.txt"; done
bytes=$(du -sb "$client" | cut -f1)

# Warm the cache, then time each twice and keep the better run.
cat $(find "$client" -type f) >/dev/null
best() {
  local best_time=""
  for _ in 1 2; do
    local start end elapsed
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    elapsed=$(echo "$end - $start" | bc -l)
    if [[ -z "$best_time" ]] || (($(echo "$elapsed < $best_time" | bc -l))); then best_time=$elapsed; fi
  done
  echo "$best_time"
}
publish_time=$(best "$publish" manifest "$client" "$work/out" --version bench --patch-url-base https://h/files)
sha256sum_time=$(best sh -c "find '$client' -type f -print0 | xargs -0 sha256sum")
peak_kb=$(/usr/bin/time -f %M "$publish" manifest "$client" "$work/out" --version bench \
  --patch-url-base https://h/files 2>&1 >/dev/null | tail -1)

printf 'files: %s, bytes: %s, cores: %s; cache: warm (read once before timing)\n' "$(find "$client" -type f | wc -l)" "$bytes" "$(nproc)"
printf 'skarnwold-publish manifest: %.2f s (%.0f MB/s), peak memory %s KB\n' "$publish_time" \
  "$(echo "$bytes / $publish_time / 1000000" | bc -l)" "$peak_kb"
printf 'sha256sum:                  %.2f s (%.0f MB/s)\n' "$sha256sum_time" \
  "$(echo "$bytes / $sha256sum_time / 1000000" | bc -l)"
printf 'speed-up over sha256sum:    %.2fx\n' "$(echo "$sha256sum_time / $publish_time" | bc -l)"
