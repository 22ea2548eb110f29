#!/usr/bin/env bash
# Downloads and unpacks, through download_base_client, an archive whose one entry holds 4.5 GiB
# (zeros, so the archive itself stays small): an entry past the 4 GiB limit of plain zip, which
# only Zip64 can describe. Prints the time, the peak memory and the unpacked size. Needs about
# 5 GB of free disk space in TMPDIR. The server listens on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARNWOLD_TESTS=OFF \
  -DSKARNWOLD_TEST_OVERRIDES=ON >/dev/null
cmake --build "$build" --target skarnwold-invoke >/dev/null
invoke=$PWD/$build/src/shell/skarnwold-invoke

work=$(mktemp -d "${TMPDIR:-/tmp}/skarnwold-zip64-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# zip writes standard input as a Zip64 entry named "-".
mkdir -p "$work/www/patch/client"
head -c 4608M /dev/zero | zip -q -1 "$work/www/patch/client/skarnwold-client-v1.1.zip" -
echo ready >"$work/www/ping.txt"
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

/usr/bin/time -f '%e %M' -o "$work/time" env HOME="$work/home" \
  SKARNWOLD_PATCH_BASE_URL="https://localhost:$port/" SKARNWOLD_CA_BUNDLE="$work/cert.pem" \
  "$invoke" download_base_client >"$work/answer" 2>/dev/null
read -r seconds kilobytes <"$work/time"
unpacked=$(stat -c %s "$work/home/Library/Application Support/Skarnwold/-")
echo "archive: $(stat -c %s "$work/www/patch/client/skarnwold-client-v1.1.zip") bytes"
echo "answer: $(cat "$work/answer"), unpacked entry: $unpacked bytes (expected $((4608 * 1024 * 1024)))"
echo "launcher: $seconds s, peak $kilobytes KB"
