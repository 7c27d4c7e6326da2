#!/bin/sh
# pack-runtime.sh OUT.zip SOURCE_DIR PYTHON FILE...
# Lays out a runtime root from the listed files of SOURCE_DIR, adds python/ as
# a virtual environment of PYTHON that sees its system packages, and zips it so
# that the archive depends only on the contents, the executable bits and the
# interpreter: fixed times, modes, order and zone, no owner fields, no folder
# entries, links stored as links. Written beside OUT and renamed into place.
set -eu
out=$1
src=$2
python=$3
shift 3
stage="$out.stage"
rm -rf "$stage" "$out.tmp"
mkdir -p "$stage"
for f in "$@"; do
  mkdir -p "$stage/$(dirname "$f")"
  cp "$src/$f" "$stage/$f"
  if [ -x "$src/$f" ]; then chmod 755 "$stage/$f"; else chmod 644 "$stage/$f"; fi
done

# The interpreter is a link to PYTHON, as in every virtual environment here.
# The activation scripts and pyvenv.cfg's command line name the build folder;
# the runtime needs neither, and the archive must not depend on where it was built.
"$python" -I -m venv --system-site-packages --without-pip "$stage/python"
rm -f "$stage"/python/bin/activate* "$stage"/python/bin/Activate.ps1
sed -i '/^command = /d' "$stage/python/pyvenv.cfg"
set -- "$stage"/python/lib/python3*/site-packages
[ $# -eq 1 ] && [ -d "$1" ] || { echo "pack-runtime: no single site-packages in the venv" >&2; exit 1; }
# Relative to site-packages, so the runtime works wherever it is unpacked:
# the studio's package folder app/ goes on the import path.
echo ../../../../app > "$1/orvik_vask_studio.pth"
chmod 644 "$stage/python/pyvenv.cfg" "$1/orvik_vask_studio.pth"

find "$stage" -exec touch -h -d '2024-01-01 00:00:00Z' {} +
entries=$(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
# shellcheck disable=SC2086 # the names are fixed file names without spaces
(cd "$stage" && TZ=UTC zip -q -X -D -y "$out.tmp" $entries)
mv "$out.tmp" "$out"
rm -rf "$stage"
