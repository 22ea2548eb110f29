# A client that looks like a game's files, made from real formats Debian ships. Sourced, not run.
#
# make_game_client SIZE_MB FOLDER: writes a client of about SIZE_MB into FOLDER (through
# FOLDER.part, so that an interrupted run leaves nothing that looks finished), in these shares:
#
#   sounds    5%  16-bit PCM WAV made from alsa-utils' test sounds, and sound-theme-freedesktop's
#                 Ogg Vorbis sounds as they are (already compressed). Debian ships little sound,
#                 so each WAV is written many times, each copy at another pitch and loudness:
#                 no two copies share a byte run that the chunker could find, but they are the
#                 most repeated material here (about 20 variants of 1.2 MB).
#   tables   12%  text and data tables: the locale tables, Perl's library, the MIME database and
#                 X11's locale tables from /usr/share, joined in file order and cut into tables of
#                 2 MB and many small files of 48 KB (less when Debian's text runs out).
#   code     30%  Windows programs and libraries (wine's PE files), as a game's program and DLLs,
#                 and the TrueType fonts of /usr/share/fonts.
#   art       8%  already compressed pictures: the wallpapers' JPEG and PNG files as shipped.
#   textures  the rest: uncompressed textures, each wallpaper picture decoded (netpbm) and written
#                 as 24-bit BMP files at 2048, 1024, 512 and 256 pixels wide (a mipmap chain);
#                 each picture once, then again cut at other sizes if more is needed.
#
# Nothing in the folder is an exact copy of another file. Needs netpbm, alsa-utils,
# sound-theme-freedesktop and plasma-workspace-wallpapers, installed on first use (Debian's
# packages; not in scripts/deps, since only this benchmark needs them).

game_client_packages=(netpbm alsa-utils sound-theme-freedesktop plasma-workspace-wallpapers)

install_game_client_packages() {
  local missing=() package
  for package in "${game_client_packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed ||
      missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "installing for the game-like client: ${missing[*]}" >&2
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# bytes_under FOLDER: the bytes of the files under FOLDER.
bytes_under() { find "$1" -type f -printf '%s\n' | awk '{ sum += $1 } END { print sum + 0 }'; }

make_game_client() {
  local size_mb=$1 out=$2
  [[ -d $out ]] && return 0
  install_game_client_packages
  echo "making the game-like client ($size_mb MB) in $out" >&2
  local part=$out.part total=$(($1 * 1024 * 1024))
  rm -rf "$part"
  mkdir -p "$part"/{sounds,tables,ui,bin,fonts,art,textures}

  # Sounds: each WAV of alsa-utils again and again, every copy resampled to another pitch (by
  # linear interpolation) and loudness, until the share is reached; the Ogg sounds once.
  cp /usr/share/sounds/freedesktop/stereo/*.oga "$part/sounds/"
  python3 - "$part/sounds" "$((total * 5 / 100))" /usr/share/sounds/alsa/*.wav <<'PY'
import array, os, sys, wave
folder, share, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
written = sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder))
variant = 0
while written < share:
    for source in sources:
        with wave.open(source) as audio:
            params = audio.getparams()
            samples = array.array("h", audio.readframes(audio.getnframes()))
        step = 0.8 + 0.017 * variant       # the pitch of this copy
        gain = 0.55 + 0.021 * variant      # and its loudness
        out = array.array("h")
        position = 0.0
        while position < len(samples) - 1:
            at = int(position)
            fraction = position - at
            value = (samples[at] * (1 - fraction) + samples[at + 1] * fraction) * gain
            out.append(max(-32768, min(32767, int(value))))
            position += step
        name = os.path.join(folder, f"{os.path.basename(source)[:-4].lower()}_{variant:02}.wav")
        with wave.open(name, "wb") as copy:
            copy.setparams(params)
            copy.writeframes(out.tobytes())
        written += os.path.getsize(name)
        if written >= share:
            break
    variant += 1
PY

  # Tables: Debian's text data joined in a fixed order, the first half cut into tables of 2 MB,
  # the second into small files as an interface's many layouts and strings.
  local tables=$((total * 12 / 100))
  # (cat ends on the closed pipe once head has its bytes: that is how it stops, not a failure.)
  { find /usr/share/i18n/locales /usr/share/perl /usr/share/mime /usr/share/X11 -type f \
    ! -name '*.gz' -print0 | sort -z | xargs -0 cat 2>/dev/null || true; } |
    head -c "$tables" >"$part/tables.all"
  local half=$(($(stat -c %s "$part/tables.all") / 2))
  head -c "$half" "$part/tables.all" | split -b 2M -a 3 --additional-suffix=.txt - "$part/tables/table"
  tail -c "+$((half + 1))" "$part/tables.all" |
    split -b 48K -a 4 --additional-suffix=.txt - "$part/ui/layout"
  rm "$part/tables.all"

  # Code: wine's Windows programs and libraries in name order up to the share, and the fonts.
  local code=$((total * 30 / 100)) file
  find /usr/share/fonts -type f \( -name '*.ttf' -o -name '*.otf' \) -exec cp -t "$part/fonts" {} +
  while IFS= read -r -d '' file; do
    (($(bytes_under "$part/bin") + $(bytes_under "$part/fonts") >= code)) && break
    cp "$file" "$part/bin/"
  done < <(find /usr/lib/x86_64-linux-gnu/wine/x86_64-windows -type f -print0 | sort -z)

  # Art: the wallpapers' files as shipped, every size (each a picture of its own bytes).
  local art=$((total * 8 / 100)) number=0
  while IFS= read -r -d '' file; do
    (($(bytes_under "$part/art") >= art)) && break
    cp "$file" "$part/art/$((number++))-$(basename "$file")"
  done < <(find /usr/share/wallpapers -type f \( -name '*.jpg' -o -name '*.png' \) -print0 | sort -z)

  # Textures: the largest picture of each wallpaper (light and dark apart) decoded to BMP at four
  # widths; a second pass cuts each picture at other widths, so no file repeats another.
  local pictures=() folder widths
  for folder in /usr/share/wallpapers/*/contents/images*; do
    pictures+=("$(ls -S "$folder"/*.jpg "$folder"/*.png 2>/dev/null | head -1 || true)")
  done
  local round=0 picture width name
  while (($(bytes_under "$part") < total)); do
    widths=(2048 1024 512 256)
    ((round > 0)) && widths=($((2048 - 160 * round)) $((1024 - 80 * round)) $((512 - 40 * round)))
    for picture in "${pictures[@]}"; do
      [[ -n $picture ]] || continue
      name=$(basename "$(dirname "$(dirname "$(dirname "$picture")")")")-$(basename "$(dirname "$picture")")
      case $picture in
        *.jpg) jpegtopnm "$picture" ;;
        *.png) pngtopnm -mix "$picture" ;;
      esac 2>/dev/null >"$part.picture.ppm"
      for width in "${widths[@]}"; do
        pamscale -width "$width" "$part.picture.ppm" 2>/dev/null | ppmtobmp 2>/dev/null \
          >"$part/textures/$name-$width.bmp"
      done
      (($(bytes_under "$part") >= total)) && break
    done
    ((++round))
  done
  rm -f "$part.picture.ppm"
  # A small client may leave a share empty; the store carries files, not empty folders.
  find "$part" -mindepth 1 -type d -empty -delete
  mv "$part" "$out"
}
