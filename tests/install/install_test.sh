#!/usr/bin/env bash
# install_test.sh BUILD_DIR SAMPLE_JPEG
set -euo pipefail
build=$1
sample=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What the tool and the window bring; other parts of the project may install
# more (the library, the image loader), which is not this test's business.
expected_files="bin/tarvik
bin/wxTarvik
share/applications/org.tarvik.wxTarvik.desktop
share/bash-completion/completions/tarvik
share/dbus-1/services/org.tarvik.wxTarvik.service
share/icons/hicolor/128x128/apps/wxtarvik.png
share/icons/hicolor/16x16/apps/wxtarvik.png
share/icons/hicolor/256x256/apps/wxtarvik.png
share/icons/hicolor/32x32/apps/wxtarvik.png
share/icons/hicolor/48x48/apps/wxtarvik.png
share/icons/hicolor/64x64/apps/wxtarvik.png
share/man/man1/tarvik.1
share/man/man1/wxTarvik.1
share/mime/packages/tarvik.xml
share/zsh/vendor-completions/_tarvik"

# --- cmake --install under a prefix ---------------------------------------------
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
got=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
missing=$(LC_ALL=C comm -23 <(echo "$expected_files") <(echo "$got"))
[ -z "$missing" ] || fail "not installed: $missing"
[ -x "$prefix/bin/tarvik" ] || fail "tarvik is not executable"
man -l "$prefix/share/man/man1/tarvik.1" >/dev/null 2>&1 || [ -z "$(command -v man)" ] || fail "tarvik.1 does not format"
bash -n "$prefix/share/bash-completion/completions/tarvik" || fail "bash completion does not parse"
( source "$prefix/share/bash-completion/completions/tarvik"
  COMP_WORDS=(tarvik --chec); COMP_CWORD=1; _tarvik
  [ "${COMPREPLY[*]}" = "--check" ] ) || fail "bash completion does not complete --chec"

# --- the TVK type, as the desktop's type detection sees it -------------------------
cp "$sample" "$scratch/photo.jpg"
"$prefix/bin/tarvik" -q "$scratch/photo.jpg" -o "$scratch/photo.tvk"
"$prefix/bin/tarvik" -q --check "$scratch/photo.jpg" -o "$scratch/tagged.tvk"
cp "$scratch/photo.tvk" "$scratch/no-extension"
cp "$scratch/tagged.tvk" "$scratch/tagged-no-extension"
if command -v update-mime-database >/dev/null && command -v gio >/dev/null; then
  update-mime-database "$prefix/share/mime" >/dev/null 2>&1
  for f in photo.tvk no-extension tagged-no-extension; do
    type=$(XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share:/usr/share" \
           gio info -a standard::content-type "$scratch/$f" | sed -n 's/.*standard::content-type: //p')
    [ "$type" = "image/x-tvk" ] || fail "$f is seen as '$type', not image/x-tvk"
  done
  printf 'JS\x07not a tvk file' > "$scratch/other-no-extension"
  type=$(XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share:/usr/share" \
         gio info -a standard::content-type "$scratch/other-no-extension" | sed -n 's/.*standard::content-type: //p')
  [ "$type" != "image/x-tvk" ] || fail "a file starting JS 0x07 is taken for a TVK file"
fi

# --- the Python module and the image loader under the prefix ----------------------
# (each where built: TARVIK_TEST_PYTHON names the interpreter the module is
# for, TARVIK_TEST_QUERY_LOADERS gdk-pixbuf's loader query)
py=${TARVIK_TEST_PYTHON:-}
query=${TARVIK_TEST_QUERY_LOADERS:-}
py_round_trip() {  # FOLDER WHAT: the module imported from FOLDER makes the tool's bytes and restores them
  PYTHONPATH=$1 PYTHONDONTWRITEBYTECODE=1 "$py" -s - "$1" "$sample" "$scratch/photo.tvk" <<'EOF' ||
import pathlib, sys, tarvik
folder, sample, tvk = map(pathlib.Path, sys.argv[1:])
assert pathlib.Path(tarvik.__file__).parent == folder, "imported from " + tarvik.__file__
jpeg = sample.read_bytes()
assert tarvik.compress(jpeg) == tvk.read_bytes(), "other bytes than the tool's"
assert tarvik.decompress(tvk.read_bytes()) == jpeg, "the sample is not restored"
EOF
  fail "the Python module $2 does not round-trip"
}
loader_query() {  # LOADER WHAT: gdk-pixbuf takes LOADER for a loader of TVK files
  "$query" "$1" 2>/dev/null | grep -q '"image/x-tvk"' || fail "gdk-pixbuf does not load the loader $2"
}
prefix_python_dir= prefix_loader_dir=
if [ -n "$py" ]; then
  prefix_python_dir=lib/python$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')/site-packages
  py_round_trip "$prefix/$prefix_python_dir" "under the prefix"
fi
if [ -n "$query" ]; then
  prefix_loader_dir=lib/gdk-pixbuf-2.0/$(pkg-config --variable=gdk_pixbuf_binary_version gdk-pixbuf-2.0)/loaders
  loader_query "$prefix/$prefix_loader_dir/libpixbufloader-tvk.so" "under the prefix"
fi

# --- the Debian package ----------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/pkg/tarvik_*.deb)
listed=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' | LC_ALL=C sort)
missing=$(LC_ALL=C comm -23 <(echo "$expected_files") <(echo "$listed"))
[ -z "$missing" ] || fail "not in the package: $missing"
# The same files, but the module and the loader in the system's own folders:
# a folder the system's interpreter searches, the folder gdk-pixbuf reads.
packaged_python_dir= packaged_loader_dir=
if [ -n "$py" ]; then
  module=$(echo "$listed" | grep '/tarvik\.[^/]*\.so$') || fail "the package has no Python module"
  packaged_python_dir=$(dirname "$module")
  "$py" -s -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "/usr/$packaged_python_dir" ||
    fail "the package's Python module is in /usr/$packaged_python_dir, which $py does not search"
fi
if [ -n "$query" ]; then
  packaged_loader_dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0 | sed 's|^/usr/||')
  echo "$listed" | grep -qx "$packaged_loader_dir/libpixbufloader-tvk.so" ||
    fail "the package's loader is not in gdk-pixbuf's folder /usr/$packaged_loader_dir"
fi
got_as_packaged=$(echo "$got" | sed -e "${py:+s|^$prefix_python_dir/|$packaged_python_dir/|}" \
                                    -e "${query:+s|^$prefix_loader_dir/|$packaged_loader_dir/|}" | LC_ALL=C sort)
[ "$listed" = "$got_as_packaged" ] || fail "the package and the prefix install differ:
$(diff <(echo "$got_as_packaged") <(echo "$listed"))"
depends=$(dpkg-deb -f "$deb" Depends)
# (gdk-pixbuf's own package updates its loaders cache when a package adds a
# loader to its folder, or removes one: it watches the folder with a trigger)
for lib in libc6 libstdc++6 libwxbase3.2 libwxgtk3.2 ${query:+libgdk-pixbuf}; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
root=$scratch/root
dpkg-deb -x "$deb" "$root"
# The bus and the desktop start the program where the package puts it.
grep -qx "Exec='/usr/bin/wxTarvik' --Embedding" "$root/usr/share/dbus-1/services/org.tarvik.wxTarvik.service" ||
  fail "the package's service file does not start /usr/bin/wxTarvik"
grep -qx 'Exec="/usr/bin/wxTarvik"' "$root/usr/share/applications/org.tarvik.wxTarvik.desktop" ||
  fail "the package's desktop entry does not start /usr/bin/wxTarvik"
grep -qx "Exec='$prefix/bin/wxTarvik' --Embedding" "$prefix/share/dbus-1/services/org.tarvik.wxTarvik.service" ||
  fail "the prefix's service file does not start $prefix/bin/wxTarvik"
"$root/usr/bin/tarvik" -V | grep -q "Tarvik v" || fail "the installed tarvik does not run"
"$root/usr/bin/tarvik" -q "$scratch/photo.jpg" -o "$scratch/from-package.tvk"
cmp -s "$scratch/from-package.tvk" "$scratch/photo.tvk" || fail "the packaged tarvik writes other bytes"
"$root/usr/bin/tarvik" -q -c "$scratch/from-package.tvk" > "$scratch/back.jpg"
cmp -s "$scratch/back.jpg" "$sample" || fail "the packaged tarvik does not restore the sample"
[ -z "$py" ] || py_round_trip "$root/usr/$packaged_python_dir" "from the package"
[ -z "$query" ] || loader_query "$root/usr/$packaged_loader_dir/libpixbufloader-tvk.so" "from the package"
echo "install and package: ok"
