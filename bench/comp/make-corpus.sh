#!/usr/bin/env bash
# Assembles the compressor benchmark's corpus from files already on the
# machine: text (licences and manual pages), binaries (executables) and audio
# (16-bit WAV made with sox), and makes two files with real zero runs (a
# sprite atlas and a saved-game image, zero-run-corpus.py). Usage:
# make-corpus.sh <folder>. Nothing of it is kept in the repository.
set -euo pipefail
out=${1:?usage: make-corpus.sh <folder>}
limit=$((4 * 1024 * 1024))
mkdir -p "$out"

# Appends files to a corpus until it holds $limit bytes.
fill() {
  local target=$1; shift
  : > "$target"
  for f in "$@"; do
    [ -f "$f" ] || continue
    case $f in *.gz) zcat -f "$f" >> "$target" 2>/dev/null || true ;; *) cat "$f" >> "$target" ;; esac
    [ "$(stat -c %s "$target")" -ge $limit ] && break
  done
  truncate -s "<$limit" "$target"
}

fill "$out/text" /usr/share/common-licenses/* /usr/share/man/man1/*.gz /usr/share/man/man8/*.gz
fill "$out/binaries" /usr/bin/cmake /usr/bin/ctest /usr/bin/python3* /usr/bin/bash /usr/bin/*

# Speech-like audio: tones with vibrato, a noise floor and pauses, mono and stereo.
sox -q -n -r 22050 -b 16 -c 1 "$out/mono.wav" synth 45 sine 220-880 sine 330 tremolo 3 60 \
  synth 45 pinknoise mix vol 0.7 gain -n -3
sox -q -n -r 22050 -b 16 -c 2 "$out/stereo.wav" synth 45 sine 440 sine 554 tremolo 5 40 \
  vol 0.5 pad 0 0
python3 "$(dirname "$0")/zero-run-corpus.py" "$out"
ls -l "$out"
