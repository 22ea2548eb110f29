#!/usr/bin/env bash
# Downloads and unpacks a client archive of about 1 GB (SIZE_MB, default 1024) from a local HTTPS
# server three ways and prints the wall time and peak memory of each:
#   launcher  skarnwold-invoke download_base_client (a release build with test overrides)
#   unzip     curl fetching the archive, then unzip unpacking it
#   bsdtar    curl fetching the archive, then bsdtar unpacking it
# The goal: the launcher no slower than the faster pair, and below 64 MB of peak memory.
# Everything stays on this machine: the server listens on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${SIZE_MB:-1024}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARNWOLD_TESTS=OFF \
  -DSKARNWOLD_TEST_OVERRIDES=ON >/dev/null
cmake --build "$build" --target skarnwold-invoke >/dev/null
invoke=$PWD/$build/src/shell/skarnwold-invoke

work=$(mktemp -d "${TMPDIR:-/tmp}/skarnwold-bench-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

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
echo ready >"$work/www/ping.txt"
(cd "$work/source" && zip -q -r -n .bin "$served/skarnwold-client-v1.1.zip" everquest_rof2)
rm -rf "$work/source" "$work/text"
archive_bytes=$(stat -c %s "$served/skarnwold-client-v1.1.zip")
unpacked_bytes=$(unzip -l "$served/skarnwold-client-v1.1.zip" | tail -1 | awk '{print $1}')

# A certificate for localhost that is its own CA, and openssl's file server on a free port.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -addext basicConstraints=critical,CA:TRUE \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$((20000 + RANDOM % 20000))
(cd "$work/www" && exec openssl s_server -quiet -WWW -http_server_binmode -accept "127.0.0.1:$port" \
  -cert "$work/cert.pem" -key "$work/key.pem" </dev/null >/dev/null 2>&1) &
server=$!
for ((attempt = 0; attempt < 100; attempt++)); do
  curl -s --cacert "$work/cert.pem" -o /dev/null "https://localhost:$port/ping.txt" && break
  sleep 0.1
done
url=https://localhost:$port/patch/client/skarnwold-client-v1.1.zip

# Runs a command under GNU time; prints "SECONDS PEAK_KB".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}
sync
read -r launcher_seconds launcher_kb < <(measure env HOME="$work/home" \
  SKARNWOLD_PATCH_BASE_URL="https://localhost:$port/" SKARNWOLD_CA_BUNDLE="$work/cert.pem" \
  "$invoke" download_base_client)
test -f "$work/home/Library/Application Support/Skarnwold/everquest_rof2/eqgame.exe"
rm -rf "$work/home"
sync
read -r curl_seconds curl_kb < <(measure curl -s --cacert "$work/cert.pem" -o "$work/fetched.zip" "$url")
read -r unzip_seconds unzip_kb < <(measure unzip -q -o "$work/fetched.zip" -d "$work/unzip")
rm -rf "$work/unzip"
sync
read -r bsdtar_seconds bsdtar_kb < <(mkdir -p "$work/bsdtar" && measure bsdtar -xf "$work/fetched.zip" -C "$work/bsdtar")
rm -rf "$work/bsdtar" "$work/fetched.zip"

echo "archive: $archive_bytes bytes, unpacked: $unpacked_bytes bytes"
echo "curl alone: $curl_seconds s, unzip alone: $unzip_seconds s, bsdtar alone: $bsdtar_seconds s"
printf '%-22s %8s s  peak %7d KB\n' "launcher" "$launcher_seconds" "$launcher_kb"
printf '%-22s %8s s  peak %7d KB\n' "curl + unzip" \
  "$(awk "BEGIN { print $curl_seconds + $unzip_seconds }")" "$((curl_kb > unzip_kb ? curl_kb : unzip_kb))"
printf '%-22s %8s s  peak %7d KB\n' "curl + bsdtar" \
  "$(awk "BEGIN { print $curl_seconds + $bsdtar_seconds }")" "$((curl_kb > bsdtar_kb ? curl_kb : bsdtar_kb))"
