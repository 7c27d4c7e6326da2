#!/bin/sh
# pack-runtime.sh OUT.zip SOURCE_DIR FILE...
# Zips the listed files of a runtime folder so that the archive depends only on
# their contents and executable bits: fixed times, modes, order and zone, no
# owner fields, no folder entries. Written beside OUT and renamed into place.
set -eu
out=$1
src=$2
shift 2
stage="$out.stage"
rm -rf "$stage" "$out.tmp"
mkdir -p "$stage"
for f in "$@"; do
  mkdir -p "$stage/$(dirname "$f")"
  cp "$src/$f" "$stage/$f"
  if [ -x "$src/$f" ]; then chmod 755 "$stage/$f"; else chmod 644 "$stage/$f"; fi
done
find "$stage" -exec touch -d '2024-01-01 00:00:00Z' {} +
sorted=$(printf '%s\n' "$@" | LC_ALL=C sort)
# shellcheck disable=SC2086 # the names are fixed file names without spaces
(cd "$stage" && TZ=UTC zip -q -X -D "$out.tmp" $sorted)
mv "$out.tmp" "$out"
rm -rf "$stage"
