#!/usr/bin/env bash
# Downloads and unpacks, through download_base_client, an archive whose one entry holds 4.5 GiB
# (zeros, so the archive itself stays small): an entry past the 4 GiB limit of plain zip, which
# only Zip64 can describe. Prints the time, the peak memory and the unpacked size. Needs about
# 5 GB of free disk space in TMPDIR. The server listens on 127.0.0.1 only.
source "$(dirname "$0")/common.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/skarnwold-zip64-XXXXXX")
trap 'rm -rf "$work"' EXIT
build_bench

# zip writes standard input as a Zip64 entry named "-".
mkdir -p "$work/www/patch/client"
# ENTRY_MIB (default 4608) sets the entry's size, for a quick run of the script itself.
entry_mib=${ENTRY_MIB:-4608}
head -c "${entry_mib}M" /dev/zero | zip -q -1 "$work/www/patch/client/skarnwold-client-v1.1.zip" -
start_server "$work/www"
home=$work/home
set_launcher

/usr/bin/time -f '%e %M' -o "$work/time" "${launcher[@]}" download_base_client >"$work/answer" 2>/dev/null
read -r seconds kilobytes <"$work/time"
unpacked=$(stat -c %s "$home/.local/share/skarnwold/-")
echo "archive: $(stat -c %s "$work/www/patch/client/skarnwold-client-v1.1.zip") bytes; cache: warm (the archive was just written)"
echo "answer: $(cat "$work/answer"), unpacked entry: $unpacked bytes (expected $((entry_mib * 1024 * 1024)))"
echo "launcher: $seconds s, peak $kilobytes KB"
# A figure for a wrong result is no figure: a short or long entry fails the run.
if ((unpacked != entry_mib * 1024 * 1024)); then
  echo "the unpacked entry has the wrong size" >&2
  exit 1
fi
