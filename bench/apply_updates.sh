#!/usr/bin/env bash
# Times apply_updates of 1,000 small files from a local HTTPS server into an empty game folder,
# against curl fetching the same files over one reused connection, then measures the launcher's
# peak memory while it applies an update holding one 1 GiB file.
#
#   bench/apply_updates.sh [WORK_FOLDER]   (default: a temporary folder, removed at the end)
source "$(dirname "$0")/common.sh"
work=${1:-$(mktemp -d)}
[[ -n ${1:-} ]] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
build_bench

served=$work/served
small=$served/small
large=$served/large
mkdir -p "$small/patch/files" "$large/patch/files"

# write_manifest FOLDER: a manifest of every file under FOLDER/patch/files.
write_manifest() {
  (cd "$1/patch/files" && find . -type f -printf '%P\n' | sort | xargs sha256sum) | awk -v q='"' \
    -v dir="$1/patch/files" -v base="$2" '
    BEGIN { printf "{\"version\": \"bench\", \"patch_url_base\": \"%s\", \"files\": [", base }
    { cmd = "stat -c %s " q dir "/" $2 q; cmd | getline size; close(cmd)
      printf "%s{\"path\": \"%s\", \"sha256\": \"%s\", \"size\": %s}", (NR > 1 ? ", " : ""), $2, $1, size }
    END { print "]}" }' >"$1/patch/manifest.json"
}

if [[ ! -f $small/.complete ]]; then
  # 1,000 files from 1 KiB to 64 KiB in ten folders: about 32 MiB.
  for index in $(seq 1000); do
    mkdir -p "$small/patch/files/dir$((index % 10))"
    head -c "$(((index * 7919) % 65536 + 1024))" /dev/urandom \
      >"$small/patch/files/dir$((index % 10))/file$index.dat"
  done
  head -c 1073741824 /dev/urandom >"$large/patch/files/large.bin"
  touch "$small/.complete"
fi

start_server "$served"
write_manifest "$small" "${base_url}small/patch/files"
write_manifest "$large" "${base_url}large/patch/files"
make_home "$work/game"
set_launcher "${base_url}small/"

# Each run starts from an empty game folder; removing it is part of both timings.
(cd "$small/patch/files" && find . -type f -printf '%P\n') | while read -r path; do
  printf 'url = "%ssmall/patch/files/%s"\noutput = "%s/curl-out/%s"\n' "$base_url" "$path" "$work" "$path"
done >"$work/curl-config"
cat >"$work/launcher-run" <<SCRIPT
rm -rf "$work/game"
exec ${launcher[*]@Q} apply_updates
SCRIPT
cat >"$work/curl-run" <<SCRIPT
rm -rf "$work/curl-out"
exec curl --silent --show-error --fail --create-dirs --cacert "$ca_file" --config "$work/curl-config"
SCRIPT
bash "$work/launcher-run" >/dev/null 2>&1
answer=$(bash "$work/launcher-run" 2>/dev/null)
[[ $answer == 1000 ]] || { echo "unexpected answer: $answer" >&2; exit 1; }

measure apply bash "$work/launcher-run"
measure curl bash "$work/curl-run"
echo "1,000 files ($(du -sm "$small/patch/files" | cut -f1) MiB) over one connection; cache: warm (the served files were just written and hashed)"
echo "apply_updates: ${seconds_apply} s (cpu ${cpu_apply} s), peak memory ${megabytes_apply} MB"
echo "curl:          ${seconds_curl} s (cpu ${cpu_curl} s)"
echo "time relative to curl: $(ratio "$seconds_apply" "$seconds_curl") (goal <= 1.2)"

rm -rf "$work/game"
set_launcher "${base_url}large/"
/usr/bin/time -f '%e %M' -o "$work/time" "${launcher[@]}" apply_updates >/dev/null 2>&1
read -r seconds kilobytes <"$work/time"
cmp -s "$work/game/large.bin" "$large/patch/files/large.bin" || { echo "large file differs" >&2; exit 1; }
echo "one 1 GiB file: ${seconds} s, peak memory $(awk -v k="$kilobytes" 'BEGIN { printf "%.1f", k / 1024 }') MB (goal < 64 MB)"
