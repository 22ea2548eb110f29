#!/usr/bin/env bash
# Times apply_updates of 1,000 files of 4 to 64 KB into an empty game folder from nginx on
# loopback, reached through a proxy of ours that delays each direction by half a round trip, against
# curl fetching the same files: in parallel (--parallel --parallel-max 8), in parallel after fetching
# the manifest first as the launcher must (the same work), and one after another over one
# connection. Each round trip is measured with the host offering HTTP/2 and with HTTP/1.1 only,
# and the ratios are printed side by side. Then it measures the launcher's peak memory while it
# applies an update holding one 1 GiB file.
#
#   bench/apply_updates.sh [WORK_FOLDER]   (default: a temporary folder, removed at the end)
#
# Settings from the environment: ROUND_TRIPS (ms, default "0 20 50"), PROTOCOLS (default
# "h2 http1.1"), RUNS (best of, default 3), SEQUENTIAL_RUNS (best of, for the slow sequential curl,
# default 1; 0 skips it), LARGE (0 skips the 1 GiB file).
source "$(dirname "$0")/common.sh"
work=${1:-$(mktemp -d)}
keep_work=${1:+yes}
mkdir -p "$work"
round_trips=${ROUND_TRIPS:-0 20 50}
protocols=${PROTOCOLS:-h2 http1.1}
runs=${RUNS:-3}
sequential_runs=${SEQUENTIAL_RUNS:-1}
build_bench

served=$work/served
small=$served/small
large=$served/large
mkdir -p "$small/patch/files" "$large/patch/files"

# write_manifest FOLDER BASE: a manifest of every file under FOLDER/patch/files.
write_manifest() {
  (cd "$1/patch/files" && find . -type f -printf '%P\n' | sort | xargs sha256sum) | awk -v q='"' \
    -v dir="$1/patch/files" -v base="$2" '
    BEGIN { printf "{\"version\": \"bench\", \"patch_url_base\": \"%s\", \"files\": [", base }
    { cmd = "stat -c %s " q dir "/" $2 q; cmd | getline size; close(cmd)
      printf "%s{\"path\": \"%s\", \"sha256\": \"%s\", \"size\": %s}", (NR > 1 ? ", " : ""), $2, $1, size }
    END { print "]}" }' >"$1/patch/manifest.json"
}

if [[ ! -f $small/.complete-4-64 ]]; then
  rm -rf "$small/patch/files" && mkdir -p "$small/patch/files"
  # 1,000 files from 4 KiB to 64 KiB in ten folders: about 34 MB.
  for index in $(seq 1000); do
    mkdir -p "$small/patch/files/dir$((index % 10))"
    head -c "$((4096 + (index * 7919) % 61441))" /dev/urandom \
      >"$small/patch/files/dir$((index % 10))/file$index.dat"
  done
  write_manifest "$small" "BASE"
  touch "$small/.complete-4-64"
fi
if [[ ${LARGE:-1} != 0 && ! -f $large/.complete ]]; then
  head -c 1073741824 /dev/urandom >"$large/patch/files/large.bin"
  write_manifest "$large" "BASE"
  touch "$large/.complete"
fi

start_nginx "$served"
trap 'stop_nginx; [[ -n $keep_work ]] || rm -rf "$work"' EXIT

make_home "$work/game"
(cd "$small/patch/files" && find . -type f -printf '%P\n') >"$work/paths"
printf '%s\n' "1,000 files ($(du -sm "$small/patch/files" | cut -f1) MiB) from nginx; best of $runs runs (sequential curl: best of $sequential_runs); seconds, and the launcher's time divided by each curl's"
printf '%-9s %6s %9s %9s %11s %10s %9s %11s %10s %9s\n' protocol "rtt ms" "apply s" "curl-p8 s" \
  "curl-m+p8 s" "curl-seq s" "apply/p8" "apply/m+p8" "apply/seq" "apply MB"
for protocol in $protocols; do
  http_option=--http2
  [[ $protocol == http1.1 ]] && http_option=--http1.1
  for round_trip in $round_trips; do
    if ((round_trip == 0)); then
      address_port=${port[$protocol]}
    else
      start_proxy "${port[$protocol]}" "$((round_trip / 2))"
      address_port=$proxy_port
    fi
    base="https://localhost:$address_port/"
    run=$served/runs/$protocol-$round_trip
    mkdir -p "$run/patch"
    sed "s|\"patch_url_base\": \"BASE\"|\"patch_url_base\": \"${base}small/patch/files\"|" \
      "$small/patch/manifest.json" >"$run/patch/manifest.json"
    set_launcher "${base}runs/$protocol-$round_trip/"
    sed "s|.*|url = \"${base}small/patch/files/&\"\noutput = \"$work/curl-out/&\"|" "$work/paths" >"$work/curl-config"
    # Each run starts from an empty folder; removing it is part of every timing.
    cat >"$work/launcher-run" <<SCRIPT
rm -rf "$work/game"
exec ${launcher[*]@Q} apply_updates
SCRIPT
    cat >"$work/curl-run" <<SCRIPT
rm -rf "$work/curl-out"
exec curl --silent --show-error --fail --create-dirs $http_option --cacert "$ca_file" "\$@" --config "$work/curl-config"
SCRIPT
    cat >"$work/curl-manifest-run" <<SCRIPT
curl --silent --show-error --fail $http_option --cacert "$ca_file" -o /dev/null "${base}runs/$protocol-$round_trip/patch/manifest.json"
exec bash "$work/curl-run" --parallel --parallel-max 8
SCRIPT
    answer=$(bash "$work/launcher-run" 2>/dev/null)
    [[ $answer == 1000 ]] || { echo "unexpected answer: $answer" >&2; exit 1; }
    best_of "$runs" apply bash "$work/launcher-run"
    best_of "$runs" parallel bash "$work/curl-run" --parallel --parallel-max 8
    best_of "$runs" manifest_parallel bash "$work/curl-manifest-run"
    seconds_sequential=-
    sequential_ratio=-
    if ((sequential_runs > 0)); then
      best_of "$sequential_runs" sequential bash "$work/curl-run"
      sequential_ratio=$(ratio "$seconds_apply" "$seconds_sequential")
    fi
    printf '%-9s %6s %9s %9s %11s %10s %9s %11s %10s %9s\n' "$protocol" "$round_trip" \
      "$seconds_apply" "$seconds_parallel" "$seconds_manifest_parallel" "$seconds_sequential" \
      "$(ratio "$seconds_apply" "$seconds_parallel")" \
      "$(ratio "$seconds_apply" "$seconds_manifest_parallel")" "$sequential_ratio" "$megabytes_apply"
  done
done
echo "goal at 50 ms: apply/p8 <= 0.6 over h2, <= 1.0 over http1.1"

if [[ ${LARGE:-1} != 0 ]]; then
  rm -rf "$work/game"
  base="https://localhost:${port[h2]}/"
  mkdir -p "$served/runs/large/patch"
  sed "s|\"patch_url_base\": \"BASE\"|\"patch_url_base\": \"${base}large/patch/files\"|" \
    "$large/patch/manifest.json" >"$served/runs/large/patch/manifest.json"
  set_launcher "${base}runs/large/"
  /usr/bin/time -f '%e %M' -o "$work/time" "${launcher[@]}" apply_updates >/dev/null 2>&1
  read -r seconds kilobytes <"$work/time"
  cmp -s "$work/game/large.bin" "$large/patch/files/large.bin" || { echo "large file differs" >&2; exit 1; }
  echo "one 1 GiB file: ${seconds} s, peak memory $(awk -v k="$kilobytes" 'BEGIN { printf "%.1f", k / 1024 }') MB (goal < 64 MB)"
fi
