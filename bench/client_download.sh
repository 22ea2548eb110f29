#!/usr/bin/env bash
# Downloads and unpacks a client archive of about 1 GB (SIZE_MB, default 1024) from a local HTTPS
# server three ways, best of three rounds in alternating order, and prints the wall time and peak
# memory of each and the launcher's ratio to each pair:
#   launcher  skarnwold-invoke download_base_client (a release build with test overrides)
#   unzip     curl fetching the archive, then unzip unpacking it
#   bsdtar    curl fetching the archive, then bsdtar unpacking it
# The goal: the launcher no slower than the faster pair, and below 64 MB of peak memory.
# Everything stays on this machine: the server listens on 127.0.0.1 only.
source "$(dirname "$0")/common.sh"
size_mb=${SIZE_MB:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/skarnwold-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
build_bench

# The archive: 60% incompressible files stored as they are, 40% text that deflates well, in the
# client's top-level folder, as the real client is a mix of both.
echo "making a ${size_mb} MB client archive..." >&2
source_folder=$work/source/everquest_rof2
mkdir -p "$source_folder/Resources"
random_files=$((size_mb * 6 / 10 / 8))
text_files=$((size_mb * 4 / 10 / 8))
for ((index = 0; index < random_files; index++)); do
  head -c 8M /dev/urandom >"$source_folder/Resources/data$index.bin"
done
# yes ends on a broken pipe once head has enough; that is expected.
{ yes 'Skarnwold spell and zone text, repeated so that it deflates the way game data does.' ||
  true; } | head -c 8M >"$work/text"
for ((index = 0; index < text_files; index++)); do
  cp "$work/text" "$source_folder/Resources/text$index.txt"
done
head -c 1M /dev/urandom >"$source_folder/eqgame.exe"
served=$work/www/patch/client
mkdir -p "$served"
(cd "$work/source" && zip -q -r -n .bin "$served/skarnwold-client-v1.1.zip" everquest_rof2)
rm -rf "$work/source" "$work/text"
archive_bytes=$(stat -c %s "$served/skarnwold-client-v1.1.zip")
unpacked_bytes=$(unzip -l "$served/skarnwold-client-v1.1.zip" | tail -1 | awk '{print $1}')

start_server "$work/www"
home=$work/home
set_launcher
url=${base_url}patch/client/skarnwold-client-v1.1.zip

# Runs a command once under GNU time; prints "SECONDS PEAK_KB".
measure_once() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}
# The smaller of two numbers, and the larger.
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a > b) ? a : b }'; }

run_launcher() {
  rm -rf "$home"
  sync
  read -r seconds kb < <(measure_once "${launcher[@]}" download_base_client)
  test -f "$home/.local/share/skarnwold/everquest_rof2/eqgame.exe"
  launcher_seconds=$(smaller "$seconds" "${launcher_seconds:-}")
  launcher_kb=$(larger "$kb" "${launcher_kb:-}")
}
# curl once, then each unpacker over what it fetched; a pair's time is curl's plus the unpacker's
# of the same round.
run_tools() {
  sync
  read -r curl_s curl_k < <(measure_once curl -s --cacert "$ca_file" -o "$work/fetched.zip" "$url")
  read -r unzip_s unzip_k < <(measure_once unzip -q -o "$work/fetched.zip" -d "$work/unzip")
  rm -rf "$work/unzip"
  read -r bsdtar_s bsdtar_k < <(mkdir -p "$work/bsdtar" && measure_once bsdtar -xf "$work/fetched.zip" -C "$work/bsdtar")
  rm -rf "$work/bsdtar" "$work/fetched.zip"
  curl_seconds=$(smaller "$curl_s" "${curl_seconds:-}")
  unzip_seconds=$(smaller "$unzip_s" "${unzip_seconds:-}")
  bsdtar_seconds=$(smaller "$bsdtar_s" "${bsdtar_seconds:-}")
  unzip_pair=$(smaller "$(awk -v a="$curl_s" -v b="$unzip_s" 'BEGIN { print a + b }')" "${unzip_pair:-}")
  bsdtar_pair=$(smaller "$(awk -v a="$curl_s" -v b="$bsdtar_s" 'BEGIN { print a + b }')" "${bsdtar_pair:-}")
  unzip_kb=$(larger "$(larger "$curl_k" "$unzip_k")" "${unzip_kb:-}")
  bsdtar_kb=$(larger "$(larger "$curl_k" "$bsdtar_k")" "${bsdtar_kb:-}")
}

# Best of three rounds; the order alternates, so that neither side always runs first on a cache
# the other one warmed.
for round in 1 2 3; do
  if ((round % 2)); then
    run_launcher
    run_tools
  else
    run_tools
    run_launcher
  fi
done
rm -rf "$home"

echo "archive: $archive_bytes bytes, unpacked: $unpacked_bytes bytes"
echo "cache: warm (the archive was just written and is read from memory; best of 3 rounds, order alternating)"
echo "curl alone: $curl_seconds s, unzip alone: $unzip_seconds s, bsdtar alone: $bsdtar_seconds s"
printf '%-22s %8s s  peak %7d KB\n' "launcher" "$launcher_seconds" "$launcher_kb"
printf '%-22s %8s s  peak %7d KB\n' "curl + unzip" "$unzip_pair" "$unzip_kb"
printf '%-22s %8s s  peak %7d KB\n' "curl + bsdtar" "$bsdtar_pair" "$bsdtar_kb"
faster_pair=$(smaller "$unzip_pair" "$bsdtar_pair")
echo "launcher / faster pair: $(ratio "$launcher_seconds" "$faster_pair") (goal <= 1)"
echo "launcher / curl + unzip: $(ratio "$launcher_seconds" "$unzip_pair"), launcher / curl + bsdtar: $(ratio "$launcher_seconds" "$bsdtar_pair")"
