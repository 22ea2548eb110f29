#!/usr/bin/env bash
# Peak memory of fetching the patch manifest and the release document, each at a normal size and
# at 500 MB (sparse files: no disk space, no bytes stored), printed side by side with the ratio.
# The large ones are refused at their size limits (64 MiB, 1 MiB) while they stream, so their peak
# should stay near the small ones'. Not a timed test.
#
#   bench/document_limits.sh [WORK_FOLDER]   (default: a temporary folder, removed at the end)
source "$(dirname "$0")/common.sh"
work=${1:-$(mktemp -d)}
[[ -n ${1:-} ]] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
build_bench
cmake --build "$build" --target skarnwold-document-fetch >/dev/null
fetch=$build/bench/skarnwold-document-fetch

served=$work/served
mkdir -p "$served/small/patch" "$served/large/patch" "$served/launcher"
# A real-sized manifest: 5000 files.
awk 'BEGIN { printf "{\"version\": \"bench\", \"patch_url_base\": \"unused\", \"files\": ["
  for (i = 0; i < 5000; i++)
    printf "%s{\"path\": \"data/file-%d.bin\", \"sha256\": \"%064d\", \"size\": %d}", (i ? ", " : ""), i, i, i
  print "]}" }' >"$served/small/patch/manifest.json"
truncate -s 500M "$served/large/patch/manifest.json"
printf '{"version": "0.4.0", "url": "https://localhost/b.tar.gz", "signature": "AAAA"}\n' \
  >"$served/launcher/small.json"
truncate -s 500M "$served/launcher/large.json"

start_server "$served"
export SKARNWOLD_CA_BUNDLE=$ca_file

peak() { # peak resident memory in MB of one run; the outcome goes to standard error
  /usr/bin/time -f '%M' -o "$work/time" "$fetch" "$@" >"$work/out"
  echo "  $1 $(basename "$2"): $(cat "$work/out")" >&2
  awk '{ printf "%.1f", $1 / 1024 }' "$work/time"
}
manifest_small=$(peak manifest "${base_url}small/")
manifest_large=$(peak manifest "${base_url}large/")
release_small=$(peak release "${base_url}launcher/small.json")
release_large=$(peak release "${base_url}launcher/large.json")

printf '%-18s %14s %14s %8s\n' document "normal (MB)" "500 MB (MB)" ratio
printf '%-18s %14s %14s %8s\n' manifest "$manifest_small" "$manifest_large" \
  "$(ratio "$manifest_large" "$manifest_small")"
printf '%-18s %14s %14s %8s\n' "release document" "$release_small" "$release_large" \
  "$(ratio "$release_large" "$release_small")"
