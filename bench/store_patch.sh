#!/usr/bin/env bash
# The signed chunk store against the manifest and the archive, side by side in one run, with nginx
# on loopback reached through our latency proxy (50 ms round trip, HTTP/2):
#
#   1. Fresh install: download_base_client of a client of about SIZE_MB from chunks, against curl
#      fetching the client zip and bsdtar unpacking it; with the peak disk use of each (game and
#      data folders, sampled every 50 ms) against the client's size, and the peak memory of each.
#      Sections 1 and 2 run once for each downstream rate of MBITS, on the same round trip.
#   2. Patch day: a new version in which 50 files change by small edits (insertions, deletions and
#      overwrites, about 1% of their bytes) and 10 files are new. apply_updates from the store
#      against apply_updates from the manifest (today's format): the bytes fetched (nginx's log)
#      against the limit (the compressed size of the chunks that really changed, plus the index),
#      and the time; then the time of each once more right after its launch check, as a player
#      starts the update (the store's index then held).
#   3. The launch check with nothing new on a client of CHECK_FILES small files: check_for_updates
#      from the store (the index held, the digest cache written) against the floor of the manifest
#      (curl fetching it, then a stat walk of the folder with find), and the bytes fetched.
#   4. Any line: the install of a client of LINE_SIZE_MB and its patch day from the store, through
#      a line of each rate of LINE_MBITS (and the same round trip), once each: the rate the bodies
#      travelled at (the bytes nginx sent over the wall time) against the line's. A line below 5
#      Mbit/s installs a client of SLOW_LINE_SIZE_MB instead, so that the row takes minutes, not
#      half an hour.
#   5. Flushing: the install from chunks already at hand with each file flushed before its rename
#      and its folder after, against the same install without (store_flush_bench), for a client of
#      FLUSH_SIZE_MB in a few large files and in many small ones.
#   6. Compression: for the bench's client and the game-like one (bench/game_like_client.sh), both
#      of COMPRESS_SIZE_MB, the bytes a player fetches: the client's zip (deflate, as pack-client
#      makes it), a tar of the folder through `zstd -T2` at levels 3 and 19, and the chunk store
#      published at each of COMPRESS_LEVELS (and, with DICTIONARY=yes, at level 3 with a zstd
#      dictionary of 110 KiB trained on every eighth chunk, counted in); beside each, the
#      operator's time to make it (skarnwold-publish store on every core, against zstd -T2) and
#      the install from that store on loopback.
#
#   bench/store_patch.sh [WORK_FOLDER]   (default: a temporary folder, removed at the end)
#
# Settings from the environment: SIZE_MB (default 1024), CHECK_FILES (default 40000), RTT (ms,
# default 50), MBITS (the link's downstream rates for sections 1 and 2, in megabits a second, as
# on a player's line; "unlimited" for loopback's own; default "unlimited 100"), RUNS (best of,
# default 3), SECTIONS (default "install day check lines flush"),
# LINE_MBITS (default "1 10 100"), LINE_SIZE_MB (default 200), SLOW_LINE_SIZE_MB (default 20),
# FLUSH_SIZE_MB (default 256), DATA (the client of sections 1, 2 and 4: "bench", the made-up one
# below, or "game", the game-like one; default bench), COMPRESS_SIZE_MB (default 512),
# COMPRESS_LEVELS (default "3 15": zstd's default and the publisher's), DICTIONARY (default no).
# Section 6 runs only when named in SECTIONS.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/game_like_client.sh"
work=${1:-$(mktemp -d)}
keep_work=${1:+yes}
mkdir -p "$work"
work=$(realpath "$work")
size_mb=${SIZE_MB:-1024}
check_files=${CHECK_FILES:-40000}
rtt=${RTT:-50}
runs=${RUNS:-3}
sections=" ${SECTIONS:-install day check lines flush} "
line_mbits=${LINE_MBITS:-1 10 100}
mbits=${MBITS:-unlimited 100}
line_size_mb=${LINE_SIZE_MB:-200}
slow_line_size_mb=${SLOW_LINE_SIZE_MB:-20}
wanted() { [[ $sections == *" $1 "* ]]; }
build_bench
cmake --build "$build" --target skarnwold-publish >/dev/null
publish=$build/tools/publish/skarnwold-publish

served=$work/served
mkdir -p "$served"
[[ -f $work/key.sec ]] || minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null

# --- The clients ---
# make_clients SIZE_MB: version 1 of a client of about SIZE_MB in $v1, like a game client: a third
# already compressed (random bytes), a third text-like (base64), a third repetitive (tables), in
# large, medium and small files; and version 2 in $v2: 50 files edited in place (about 1% of each
# file's bytes in 8 places: inserted, deleted or overwritten), 10 new files.
make_clients() {
  local size_mb=$1
  v1=$work/client-v1-$size_mb
  if [[ ${DATA:-bench} == game ]]; then
    v1=$work/client-v1-game-$size_mb
    make_game_client "$size_mb" "$v1"
  elif [[ ! -d $v1 ]]; then
    echo "making the client ($size_mb MB) in $v1" >&2
    mkdir -p "$v1.part/Resources" "$v1.part/maps"
    local third=$((size_mb / 3)) i
    for i in $(seq 1 4); do head -c "$((third / 4))M" /dev/urandom >"$v1.part/Resources/textures$i.pak"; done
    for i in $(seq 1 40); do
      head -c "$((third * 1024 * 3 / 160))K" /dev/urandom | base64 -w 76 >"$v1.part/Resources/zone$i.s3d"
    done
    for i in $(seq 1 400); do
      { yes "$(head -c 300 /dev/urandom | base64 -w 0) $i" || true; } |
        head -c "$((third * 1024 / 400))K" >"$v1.part/maps/map$i.txt"
    done
    mv "$v1.part" "$v1"
  fi
  v2=${v1/client-v1-/client-v2-}
  if [[ ! -d $v2 ]]; then
    cp -a "$v1" "$v2.part"
    python3 - "$v2.part" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(7)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
for path in random.sample(files, 50):
    data = bytearray(open(path, "rb").read())
    edit = max(1, len(data) // 800)
    for place in sorted(random.sample(range(len(data)), 8), reverse=True):
        kind = random.choice("ido")
        if kind == "i":
            data[place:place] = os.urandom(edit)
        elif kind == "d":
            del data[place:place + edit]
        else:
            data[place:place + edit] = os.urandom(len(data[place:place + edit]))
    open(path, "wb").write(data)
os.makedirs(os.path.join(root, "maps"), exist_ok=True)
for index in range(10):
    with open(os.path.join(root, "maps", f"new{index}.txt"), "wb") as new:
        new.write(os.urandom(200_000))
PY
    mv "$v2.part" "$v2"
  fi
}
if wanted install || wanted day; then make_clients "$size_mb"; fi

start_nginx "$served"
trap 'stop_nginx; [[ -n $keep_work ]] || rm -rf "$work"' EXIT
# host NAME VERSION: publishes the client of VERSION in both formats under served/NAME, the store
# kept across versions as an operator's would be.
host() {
  local out=$served/$1 client=$2 version=$3
  "$publish" manifest "$client" "$out" --version "$version" --patch-url-base "${base}$1/files" >/dev/null
  rm -rf "$out/files" && cp -al "$client" "$out/files"
  "$publish" store "$client" "$out" --key "$work/key.sec" >/dev/null
}
# host_again NAME: served/NAME as it is, under served/NAME-MBIT for the line of $mbit, its
# manifest pointing at that line (the store names no address).
host_again() {
  local from=$served/$1 out=$served/$1-$mbit
  rm -rf "$out" && cp -al "$from" "$out"
  rm "$out/patch/manifest.json"
  python3 - "$from/patch/manifest.json" "$out/patch/manifest.json" "${base}$1-$mbit/files" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
manifest["patch_url_base"] = sys.argv[3]
json.dump(manifest, open(sys.argv[2], "w"))
PY
}
stored_size() { du -sb "$1" | cut -f1; }

# Runs the launcher with the key setting when $1 is "store", without it ("manifest") otherwise.
launcher_for() {
  local key=""
  [[ $1 == store ]] && key=$(cat "$work/key.pub")
  launcher=(env HOME="$home" SKARNWOLD_PATCH_BASE_URL="${base}$2/" SKARNWOLD_CA_BUNDLE="$ca_file"
    SKARNWOLD_PATCH_PUBKEY="$key" "$invoke")
}

# peak_disk FOLDER COMMAND...: runs the command while sampling the bytes under FOLDER; the largest
# sample in peak_bytes.
peak_disk() {
  local samples=$work/disk-samples folder=$1
  shift
  : >"$samples"
  (
    set +e +o pipefail
    while :; do
      du -sb "$folder" 2>/dev/null | cut -f1 >>"$samples"
      sleep 0.05
    done
  ) &
  local sampler=$!
  local status=0
  "$@" >/dev/null 2>"$work/stderr" || status=$?
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  ((status == 0)) || { cat "$work/stderr" >&2; exit 1; }
  peak_bytes=$(sort -n "$samples" | tail -1)
}

echo "cores: $(nproc), load before the run: $(cut -d' ' -f1-3 /proc/loadavg); nginx over HTTP/2 through a ${rtt} ms round trip; best of $runs"

# line_proxy MBIT: the proxy for a line of MBIT ("unlimited": loopback's own rate), and its base.
line_proxy() {
  if [[ $1 == unlimited ]]; then
    start_proxy "${port[h2]}" "$((rtt / 2))"
  else
    start_proxy "${port[h2]}" "$((rtt / 2))" "$1"
  fi
  base="https://localhost:$proxy_port/"
}
# The goals of sections 1 and 2 on the line of $1.
goal() {
  case $1-$mbit in
    install-unlimited) echo "<= 0.7" ;; install-*) echo "<= 0.85" ;;
    day-unlimited) echo "<= 1.0" ;; day-*) echo "<= 0.2" ;;
  esac
}

# --- 1. Fresh install ---
install_rows() {
  client_bytes=$(du -sb "$v1" | cut -f1)
  local name=install
  if [[ $mbit == "$first_mbit" ]]; then
    host install "$v1" 1
    "$publish" pack-client "$v1" "$served/install" >/dev/null
  else
    host_again install
    name=install-$mbit
  fi
  zip=$served/$name/patch/client/skarnwold-client-v1.1.zip
  home=$work/home-install
  cat >"$work/install-run" <<SCRIPT
rm -rf "$home" && mkdir -p "$home"
exec env HOME="$home" SKARNWOLD_PATCH_BASE_URL="${base}$name/" SKARNWOLD_CA_BUNDLE="$ca_file" \
  SKARNWOLD_PATCH_PUBKEY="$(cat "$work/key.pub")" "$invoke" download_base_client
SCRIPT
  cat >"$work/curl-install-run" <<SCRIPT
rm -rf "$work/curl" && mkdir -p "$work/curl/game"
curl --silent --show-error --fail --http2 --cacert "$ca_file" -o "$work/curl/client.zip" \
  "${base}$name/patch/client/skarnwold-client-v1.1.zip"
exec bsdtar -xf "$work/curl/client.zip" -C "$work/curl/game"
SCRIPT
  best_of "$runs" install bash "$work/install-run"
  best_of "$runs" curl_install bash "$work/curl-install-run"
  diff -r "$v1" "$home/.local/share/skarnwold/everquest_rof2" >/dev/null ||
    { echo "the installed client differs" >&2; exit 1; }
  printf '\n1. fresh install of %s bytes in %s files (zip %s bytes), %s Mbit/s\n' "$client_bytes" \
    "$(find "$v1" -type f | wc -l)" "$(stat -c %s "$zip")" "$mbit"
  printf '   from chunks %6.2f s   curl + bsdtar %6.2f s   ratio %s (goal %s)\n' \
    "$seconds_install" "$seconds_curl_install" "$(ratio "$seconds_install" "$seconds_curl_install")" \
    "$(goal install)"
  printf '   peak memory: from chunks %s MB   curl + bsdtar %s MB (the larger of the two programs)\n' \
    "$megabytes_install" "$megabytes_curl_install"
  # Where the processor time goes, one run each: both sides share this machine's cores.
  cpu_split install bash "$work/install-run"
  cpu_split curl_install bash "$work/curl-install-run"
  printf '   processor time of one run: from chunks %s s (host %s s)   curl + bsdtar %s s (host %s s)\n' \
    "$cpu_install" "$host_cpu_install" "$cpu_curl_install" "$host_cpu_curl_install"
  # The disk is the same on every line: measured once.
  [[ $mbit == "$first_mbit" ]] || return 0
  peak_disk "$home" bash "$work/install-run"
  install_peak=$peak_bytes
  peak_disk "$work/curl" bash "$work/curl-install-run"
  curl_peak=$peak_bytes
  printf '   peak disk: from chunks %s (%sx the client; goal <= 1.05)   curl + bsdtar %s (%sx)\n' \
    "$install_peak" "$(ratio "$install_peak" "$client_bytes")" "$curl_peak" \
    "$(ratio "$curl_peak" "$client_bytes")"
}

# --- 2. Patch day ---
day_rows() {
  local name=day
  if [[ $mbit == "$first_mbit" ]]; then
  host day "$v1" 1
  index_v1=$(ls -t "$served/day/patch/store/index/" | head -1)
  host day "$v2" 2
  index_v2=$(ls -t "$served/day/patch/store/index/" | head -1)
  else
    host_again day
    name=day-$mbit
  fi
  limit=$(python3 - "$served/day/patch/store" "$index_v1" "$index_v2" <<'PY'
import json, os, subprocess, sys
store, old, new = sys.argv[1:]
def chunks(name):
    text = subprocess.run(["zstd", "-dc", os.path.join(store, "index", name)], capture_output=True, check=True).stdout
    return {tuple(c) for f in json.loads(text)["files"] for c in f["chunks"]}
changed = chunks(new) - chunks(old)
print(sum(c[2] for c in changed) + os.path.getsize(os.path.join(store, "index", new)))
PY
  )
  home=$work/home-day
  mkdir -p "$home"
  make_home "$work/game-day"
  # Each format twice: "fresh", the update alone (the store's index of version 2 not held yet), and
  # "checked", the update right after the launch check of the same format, as a player starts it
  # (the check fetched the store's index; the time is the update's alone).
  for flow in fresh checked; do
  for format in store manifest; do
    launcher_for manifest "$name"
    precheck=("${launcher[@]}")
    launcher_for "$format" "$name"
    cat >"$work/day-$format" <<SCRIPT
exec ${launcher[*]@Q} apply_updates
SCRIPT
    best=""
    for _ in $(seq "$runs"); do
      # Version 1 in place, its digests cached (by a check from the manifest, so that the index of
      # version 2 is not held yet).
      rm -rf "$work/game-day" "$data_folder/patch-index"
      cp -a "$v1" "$work/game-day"
      "${precheck[@]}" check_for_updates >/dev/null
      [[ $flow == checked ]] && "${launcher[@]}" check_for_updates >/dev/null
      take_sent
      /usr/bin/time -f '%e' -o "$work/time" bash "$work/day-$format" >/dev/null 2>"$work/stderr" ||
        { cat "$work/stderr" >&2; exit 1; }
      take_sent
      seconds=$(cat "$work/time")
      if [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$seconds; fi
      diff -r "$v2" "$work/game-day" >/dev/null || { echo "$format: the patched client differs" >&2; exit 1; }
    done
    printf -v "seconds_${flow}_$format" '%s' "$best"
    printf -v "bytes_${flow}_$format" '%s' "$sent_bytes"
  done
  done
  seconds_day_store=$seconds_fresh_store seconds_day_manifest=$seconds_fresh_manifest
  bytes_day_store=$bytes_fresh_store bytes_day_manifest=$bytes_fresh_manifest
  printf '\n2. patch day: 50 files edited, 10 new, %s Mbit/s\n' "$mbit"
  printf '   bytes fetched: store %s, limit %s (ratio %s, goal <= 1.2), manifest %s (ratio %s)\n' \
    "$bytes_day_store" "$limit" "$(ratio "$bytes_day_store" "$limit")" "$bytes_day_manifest" \
    "$(ratio "$bytes_day_store" "$bytes_day_manifest")"
  printf '   time: store %s s, manifest %s s, ratio %s (goal %s)\n' \
    "$seconds_day_store" "$seconds_day_manifest" "$(ratio "$seconds_day_store" "$seconds_day_manifest")" \
    "$(goal day)"
  printf '   time after the launch check: store %s s, manifest %s s, ratio %s\n' \
    "$seconds_checked_store" "$seconds_checked_manifest" \
    "$(ratio "$seconds_checked_store" "$seconds_checked_manifest")"
}

first_mbit=${mbits%% *}
for mbit in $mbits; do
  line_proxy "$mbit"
  if wanted install; then install_rows; fi
  if wanted day; then day_rows; fi
done
line_proxy unlimited

# --- 3. The launch check with nothing new ---
if wanted check; then
small=$work/client-check-$check_files
if [[ ! -d $small ]]; then
  echo "making $check_files small files in $small" >&2
  python3 - "$small.part" "$check_files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for index in range(count):
    folder = os.path.join(root, f"dir{index % 200}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{index}.dat"), "wb") as out:
        out.write(os.urandom(1024 + index % 3072))
PY
  mv "$small.part" "$small"
fi
host check "$small" 1
gzip -9 -k -n -f "$served/check/patch/manifest.json"
home=$work/home-check
mkdir -p "$home"
make_home "$small"
launcher_for store check
"${launcher[@]}" check_for_updates >/dev/null
"${launcher[@]}" check_for_updates >/dev/null
take_sent
best_of "$runs" check "${launcher[@]}" check_for_updates
take_sent
check_bytes=$((sent_bytes / runs))
cat >"$work/floor-run" <<SCRIPT
curl --silent --show-error --fail --http2 --compressed --cacert "$ca_file" -o /dev/null "${base}check/patch/manifest.json"
exec find "$small" -type f -printf '%s %T@\n'
SCRIPT
best_of "$runs" floor bash "$work/floor-run"
take_sent
printf '\n3. launch check with nothing new, %s files\n' "$check_files"
printf '   store %s s (%s bytes fetched; goal < 4096)   floor: curl of the manifest + find %s s (%s bytes)   ratio %s (goal <= 0.5)\n' \
  "$seconds_check" "$check_bytes" "$seconds_floor" "$((sent_bytes / runs))" \
  "$(ratio "$seconds_check" "$seconds_floor")"
fi

# --- 4. Any line ---
# line_rate BYTES SECONDS MBIT: the rate the bodies travelled at, in Mbit/s, and its share of the
# line's.
line_rate() {
  travelled=$(awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b * 8 / s / 1e6 }')
  share=$(ratio "$travelled" "$3")
}
# line_row WHAT FOLDER COMMAND EXPECTED GAME: runs COMMAND for $home against the host's FOLDER
# through the line, checks that GAME then holds EXPECTED, and prints the row.
line_row() {
  take_sent
  /usr/bin/time -f '%e' -o "$work/time" env HOME="$home" SKARNWOLD_PATCH_BASE_URL="${line_base}$2/" \
    SKARNWOLD_CA_BUNDLE="$ca_file" SKARNWOLD_PATCH_PUBKEY="$(cat "$work/key.pub")" "$invoke" \
    "$3" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  take_sent
  diff -r "$4" "$5" >/dev/null || { echo "$1 through $mbit Mbit/s differs" >&2; exit 1; }
  line_rate "$sent_bytes" "$(cat "$work/time")" "$mbit"
  printf '   %8s %-22s %12s %9s %10s %6s\n' "$mbit" "$1" "$sent_bytes" "$(cat "$work/time")" \
    "$travelled" "$share"
}
if wanted lines; then
  printf '\n4. any line: the store through a %s ms round trip, once each (goal: >= 0.9 of the line)\n' "$rtt"
  printf '   %8s %-22s %12s %9s %10s %6s\n' "line" "what" "bytes" "seconds" "Mbit/s" "share"
  for mbit in $line_mbits; do
    size=$line_size_mb
    awk -v m="$mbit" 'BEGIN { exit !(m < 5) }' && size=$slow_line_size_mb
    make_clients "$size"
    name=line-$size
    if [[ ! -d $served/$name-v2 ]]; then
      host "$name" "$v1" 1
      rm -rf "$served/$name-v2" && cp -al "$served/$name" "$served/$name-v2"
      host "$name-v2" "$v2" 2
    fi
    start_proxy "${port[h2]}" "$((rtt / 2))" "$mbit"
    line_base="https://localhost:$proxy_port/"

    # The install.
    home=$work/home-line
    rm -rf "$home" && mkdir -p "$home"
    line_row "install ($size MB)" "$name" download_base_client "$v1" "$home/.local/share/skarnwold/everquest_rof2"

    # The patch day: version 1 in place with its digests cached, then version 2 from the store.
    home=$work/home-line-day
    rm -rf "$home" "$work/game-line" && mkdir -p "$home"
    make_home "$work/game-line"
    cp -a "$v1" "$work/game-line"
    env HOME="$home" SKARNWOLD_PATCH_BASE_URL="${base}$name/" SKARNWOLD_CA_BUNDLE="$ca_file" \
      "$invoke" check_for_updates >/dev/null
    line_row "patch day ($size MB)" "$name-v2" apply_updates "$v2" "$work/game-line"
  done
fi

# --- 5. Flushing ---
if wanted flush; then
  cmake --build "$build" --target store_flush_bench >/dev/null
  printf '\n5. flushing each file before its rename and its folder after (goal: the cost is small)\n'
  for files in 200 2000; do
    mkdir -p "$work/flush-$files"
    SIZE_MB=${FLUSH_SIZE_MB:-256} FILES=$files RUNS=$runs "$build/bench/store_flush_bench" \
      "$work/flush-$files" | sed 's/^/   /'
  done
fi

# --- 6. Compression ---
if wanted compress; then
  compress_size_mb=${COMPRESS_SIZE_MB:-512}
  compress_levels=${COMPRESS_LEVELS:-3 15}
  # timed COMMAND...: runs COMMAND, its wall time in timed_seconds.
  timed() {
    /usr/bin/time -f '%e' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
      { cat "$work/stderr" >&2; exit 1; }
    timed_seconds=$(cat "$work/time")
  }
  # install_from NAME: the install of the store served as NAME from chunks on loopback (through
  # the proxy's round trip, no rate limit), checked against the client; its time in timed_seconds.
  install_from() {
    home=$work/home-compress
    rm -rf "$home" && mkdir -p "$home"
    timed env HOME="$home" SKARNWOLD_PATCH_BASE_URL="${base}$1/" SKARNWOLD_CA_BUNDLE="$ca_file" \
      SKARNWOLD_PATCH_PUBKEY="$(cat "$work/key.pub")" "$invoke" download_base_client
    diff -r "$client" "$home/.local/share/skarnwold/everquest_rof2" >/dev/null ||
      { echo "the client installed from $1 differs" >&2; exit 1; }
    rm -rf "$home"
  }
  # The cells of the table, by "ROW DATA": bytes, seconds to make, seconds to install.
  declare -A made_bytes=() made_seconds=() install_seconds=() labels=(
    [client]="the client's files" [zip]="zip (deflate)" [tar3]="tar | zstd -T2 -3"
    [tar19]="tar | zstd -T2 -19" [dictionary]="store, level 3 + dictionary")
  rows=(client zip tar3 tar19)
  for level in $compress_levels; do
    rows+=("store$level")
    labels[store$level]="store, level $level"
  done
  [[ ${DICTIONARY:-no} == yes ]] && rows+=(dictionary)
  for data in bench game; do
    if [[ $data == game ]]; then
      client=$work/client-v1-game-$compress_size_mb
      make_game_client "$compress_size_mb" "$client"
    else
      DATA=bench make_clients "$compress_size_mb"
      client=$v1
    fi
    find "$client" -type f -exec cat {} + >/dev/null
    made_bytes[client $data]=$(bytes_under "$client")
    out=$work/compress-$data
    rm -rf "$out" && mkdir -p "$out"
    timed "$publish" pack-client "$client" "$out"
    made_bytes[zip $data]=$(stat -c %s "$out/patch/client/skarnwold-client-v1.1.zip")
    made_seconds[zip $data]=$timed_seconds
    for level in 3 19; do
      timed sh -c 'tar -cf - -C "$1" . | zstd -T2 "-$2" -q -c >"$3"' tar "$client" "$level" "$out/client.tar.zst"
      made_bytes[tar$level $data]=$(stat -c %s "$out/client.tar.zst")
      made_seconds[tar$level $data]=$timed_seconds
    done
    rm -rf "$out"
    for level in $compress_levels; do
      name=compress-$data-$level
      rm -rf "${served:?}/$name"
      timed "$publish" store "$client" "$served/$name" --key "$work/key.sec" --level "$level"
      made_seconds[store$level $data]=$timed_seconds
      made_bytes[store$level $data]=$(bytes_under "$served/$name/patch/store/chunks")
      install_from "$name"
      install_seconds[store$level $data]=$timed_seconds
    done
    if [[ ${DICTIONARY:-no} == yes ]]; then
      # Every chunk of the level 3 store as its bytes, a dictionary trained on them, and each chunk
      # compressed with it (kept raw where that is smaller, as the store keeps chunks).
      store=$served/compress-$data-3/patch/store
      chunks=$work/dictionary-$data
      rm -rf "$chunks" && mkdir -p "$chunks/raw" "$chunks/packed"
      python3 - "$store" "$chunks/raw" <<'PY'
import json, os, shutil, subprocess, sys
store, raw = sys.argv[1:]
# A store published once has one index.
(name,) = os.listdir(os.path.join(store, "index"))
index = json.loads(subprocess.run(["zstd", "-dc", os.path.join(store, "index", name)],
                                  capture_output=True, check=True).stdout)
frames = []
for file in index["files"]:
    for digest, size, stored in file["chunks"]:
        source = os.path.join(store, "chunks", digest[:2], digest)
        if stored == size:
            shutil.copyfile(source, os.path.join(raw, digest))
        else:
            frames.append((source, os.path.join(raw, digest)))
for source, target in frames:
    shutil.copyfile(source, target + ".zst")
PY
      (cd "$chunks/raw" && find . -name '*.zst' -print0 | xargs -0 -r zstd -d -q --rm)
      # Trained on every eighth chunk, as an operator would sample a large client.
      timed sh -c 'cd "$1" && ls | awk "NR % 8 == 1" | xargs zstd --train-fastcover -T2 --maxdict=112640 -q -o "$2" &&
        zstd -3 -T2 -q -D "$2" -r . --output-dir-flat "$3"' train "$chunks/raw" "$chunks/dictionary" "$chunks/packed"
      made_seconds[dictionary $data]=$(awk -v a="$timed_seconds" -v b="${made_seconds[store3 $data]}" 'BEGIN { print a + b }')
      made_bytes[dictionary $data]=$(python3 - "$chunks" <<'PY'
import os, sys
folder = sys.argv[1]
total = os.path.getsize(os.path.join(folder, "dictionary"))
for name in os.listdir(os.path.join(folder, "raw")):
    raw = os.path.getsize(os.path.join(folder, "raw", name))
    packed = os.path.join(folder, "packed", name + ".zst")
    total += min(raw, os.path.getsize(packed)) if os.path.exists(packed) else raw
print(total)
PY
)
      rm -rf "$chunks"
    fi
  done
  printf '\n6. compression of clients of %s MB: bytes a player fetches and the time to make them (2 threads for zstd, every core for publish); load %s\n' \
    "$compress_size_mb" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '   %-28s | %13s %6s %8s %8s | %13s %6s %8s %8s\n' "" "bench bytes" "share" "make s" \
    "install" "game bytes" "share" "make s" "install"
  for row in "${rows[@]}"; do
    printf '   %-28s' "${labels[$row]}"
    for data in bench game; do
      printf ' | %13s %6s %8s %8s' "${made_bytes[$row $data]}" \
        "$(ratio "${made_bytes[$row $data]}" "${made_bytes[client $data]}")" \
        "${made_seconds[$row $data]:-}" "${install_seconds[$row $data]:-}"
    done
    printf '\n'
  done
fi
