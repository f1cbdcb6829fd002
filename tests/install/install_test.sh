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
share/man/man1/tarvik.1.gz
share/man/man1/wxTarvik.1.gz
share/mime/packages/tarvik.xml
share/zsh/vendor-completions/_tarvik"

# --- cmake --install under a prefix ---------------------------------------------
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
got=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
missing=$(LC_ALL=C comm -23 <(echo "$expected_files") <(echo "$got"))
[ -z "$missing" ] || fail "not installed: $missing"
[ -x "$prefix/bin/tarvik" ] || fail "tarvik is not executable"
man -l "$prefix/share/man/man1/tarvik.1.gz" >/dev/null 2>&1 || [ -z "$(command -v man)" ] || fail "tarvik.1 does not format"
bash -n "$prefix/share/bash-completion/completions/tarvik" || fail "bash completion does not parse"
( source "$prefix/share/bash-completion/completions/tarvik"
  COMP_WORDS=(tarvik --chec); COMP_CWORD=1; _tarvik
  [ "${COMPREPLY[*]}" = "--check" ] ) || fail "bash completion does not complete --chec"

# --- the TVK type, as the desktop's type detection sees it -------------------------
cp "$sample" "$scratch/photo.jpg"
"$prefix/bin/tarvik" -q --no-check "$scratch/photo.jpg" -o "$scratch/photo.tvk"
"$prefix/bin/tarvik" -q "$scratch/photo.jpg" -o "$scratch/tagged.tvk"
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
assert pathlib.Path(tarvik.__file__).parent.parent == folder, "imported from " + tarvik.__file__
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
  loader=$(cd "$prefix" && find lib -path "*/gdk-pixbuf-2.0/*/loaders/libpixbufloader-tvk.so") ||
    fail "no loader under the prefix"
  prefix_loader_dir=$(dirname "$loader")
  loader_query "$prefix/$prefix_loader_dir/libpixbufloader-tvk.so" "under the prefix"
fi

# --- the Debian packages ---------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
version=$(dpkg-deb -f "$(ls "$scratch"/pkg/tarvik_*.deb)" Version)
packages="tarvik libtarvik2 libtarvik-dev tarvik-common wxtarvik${py:+ python3-tarvik}${query:+ tarvik-gdk-pixbuf}${TARVIK_TEST_FS:+ tarvikfs}"
made=$(cd "$scratch/pkg" && ls *.deb | sed 's/_.*//' | LC_ALL=C sort | tr '\n' ' ')
[ "$made" = "$(echo $packages | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ')" ] || fail "packages made: $made, not $packages"
deb() { ls "$scratch"/pkg/"$1"_*.deb; }
files_of() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||'; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }

# lintian: no error in any package.
if [ -n "${TARVIK_TEST_LINTIAN:-}" ]; then
  # (its exit status is 2 for a run that failed, 1 for one that found errors)
  status=0
  "$TARVIK_TEST_LINTIAN" --no-cfg "$scratch"/pkg/*.deb >"$scratch/lintian.log" 2>&1 || status=$?
  if grep -q '^E: ' "$scratch/lintian.log" || [ $status -gt 1 ]; then cat "$scratch/lintian.log"; fail "lintian reports errors"; fi
else
  echo "SKIPPED: lintian is not installed (scripts/deps.sh installs it)"
fi

# What each package depends on; the tool's and the library's not on the GUI toolkit. The
# tool loads no toolkit library at all and carries its C++ runtime (cli/CMakeLists.txt).
expect_depends() {  # PACKAGE MUST... -- MUST-NOT...
  local p=$1; shift
  local d; d=$(field "$p" Depends)
  local not=0
  for want in "$@"; do
    if [ "$want" = "--" ]; then not=1; continue; fi
    if [ $not = 0 ]; then [[ $d == *"$want"* ]] || fail "$p: Depends lacks $want: $d"
    else [[ $d != *"$want"* ]] || fail "$p: Depends has $want: $d"; fi
  done
}
gui="libwxgtk libgtk libgdk-3 libX11"
expect_depends tarvik libc6 -- $gui libwxbase libstdc++6 libtarvik2 python3
expect_depends libtarvik2 libc6 libstdc++6 -- $gui libwxbase
expect_depends libtarvik-dev "libtarvik2 (= $version)"
expect_depends tarvik-common shared-mime-info
expect_depends wxtarvik libc6 libwxgtk3.2 "tarvik-common (= $version)"
[ "$(field tarvik-common Architecture)" = all ] || fail "tarvik-common is not Architecture: all"
[ -z "$py" ] || expect_depends python3-tarvik "python3 (>= " "python3 (<< " libc6 -- $gui libtarvik2
[ -z "$query" ] || expect_depends tarvik-gdk-pixbuf libgdk-pixbuf "tarvik-common (= $version)" -- $gui
[ -z "${TARVIK_TEST_FS:-}" ] || expect_depends tarvikfs fuse3
for p in $packages; do
  maintainer=$(field "$p" Maintainer)
  [ "$maintainer" = "${TARVIK_TEST_MAINTAINER:-$maintainer}" ] || fail "$p: maintainer $maintainer"
  [[ $maintainer != *localhost* ]] || fail "$p: maintainer at localhost: $maintainer"
  files_of "$p" | grep -qx "share/doc/$p/copyright" || fail "$p has no copyright file"
  files_of "$p" | grep -qx "share/doc/$p/changelog.gz" || fail "$p has no changelog"
  [ "$(files_of "$p" | grep '^share/man/.*[^z]$')" = "" ] || fail "$p has uncompressed manual pages"
done
# The library: multiarch, with its shlibs entry and the ldconfig trigger.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
files_of libtarvik2 | grep -qx "lib/$multiarch/libtarvik.so.2" || fail "libtarvik2 has no lib/$multiarch/libtarvik.so.2"
for f in libtarvik.so libtarvik.a pkgconfig/tarvik.pc cmake/Tarvik/TarvikConfig.cmake; do
  files_of libtarvik-dev | grep -qx "lib/$multiarch/$f" || fail "libtarvik-dev has no lib/$multiarch/$f"
done
dpkg-deb -e "$(deb libtarvik2)" "$scratch/control"
grep -qx "libtarvik 2 libtarvik2 (>= $version)" "$scratch/control/shlibs" || fail "libtarvik2's shlibs: $(cat "$scratch/control/shlibs")"
grep -qx "activate-noawait ldconfig" "$scratch/control/triggers" || fail "libtarvik2 has no ldconfig trigger"

# Together the packages hold what `cmake --install` puts under a prefix (each
# file once), with the module and the loader in the system's own folders: a
# folder the system's interpreter searches, the folder gdk-pixbuf reads.
listed=$(for p in $packages; do files_of "$p"; done | grep -v '^share/doc/' | LC_ALL=C sort)
got=$(echo "$got" | grep -v '^share/doc/')
[ -z "$(echo "$listed" | uniq -d)" ] || fail "in two packages: $(echo "$listed" | uniq -d)"
packaged_python_dir= packaged_loader_dir=
if [ -n "$py" ]; then
  module=$(files_of python3-tarvik | grep '/tarvik/_tarvik\.[^/]*\.so$') || fail "the package has no Python module"
  packaged_python_dir=$(dirname "$(dirname "$module")")
  "$py" -s -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "/usr/$packaged_python_dir" ||
    fail "the package's Python module is in /usr/$packaged_python_dir, which $py does not search"
fi
if [ -n "$query" ]; then
  packaged_loader_dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0 | sed 's|^/usr/||')
  files_of tarvik-gdk-pixbuf | grep -qx "$packaged_loader_dir/libpixbufloader-tvk.so" ||
    fail "the package's loader is not in gdk-pixbuf's folder /usr/$packaged_loader_dir"
fi
got_as_packaged=$(echo "$got" | sed -e "${py:+s|^$prefix_python_dir/|$packaged_python_dir/|}" \
                                    -e "${query:+s|^$prefix_loader_dir/|$packaged_loader_dir/|}" | LC_ALL=C sort)
[ "$listed" = "$got_as_packaged" ] || fail "the packages and the prefix install differ:
$(diff <(echo "$got_as_packaged") <(echo "$listed"))"

# The bus and the desktop start the window where the prefix and the package
# put it.
grep -qx "Exec='$prefix/bin/wxTarvik' --Embedding" "$prefix/share/dbus-1/services/org.tarvik.wxTarvik.service" ||
  fail "the prefix's service file does not start $prefix/bin/wxTarvik"
window_root=$scratch/window-root
dpkg-deb -x "$(deb wxtarvik)" "$window_root"
grep -qx "Exec='/usr/bin/wxTarvik' --Embedding" "$window_root/usr/share/dbus-1/services/org.tarvik.wxTarvik.service" ||
  fail "the package's service file does not start /usr/bin/wxTarvik"
grep -qx 'Exec="/usr/bin/wxTarvik"' "$window_root/usr/share/applications/org.tarvik.wxTarvik.desktop" ||
  fail "the package's desktop entry does not start /usr/bin/wxTarvik"

# The tool's package alone, unpacked, runs.
root=$scratch/root
dpkg-deb -x "$(deb tarvik)" "$root"
"$root/usr/bin/tarvik" -V | grep -q "Tarvik v.* ($version)" || fail "the installed tarvik does not run"
"$root/usr/bin/tarvik" -q --no-check "$scratch/photo.jpg" -o "$scratch/from-package.tvk"
cmp -s "$scratch/from-package.tvk" "$scratch/photo.tvk" || fail "the packaged tarvik writes other bytes"
"$root/usr/bin/tarvik" -q -c "$scratch/from-package.tvk" > "$scratch/back.jpg"
cmp -s "$scratch/back.jpg" "$sample" || fail "the packaged tarvik does not restore the sample"
if [ -n "$py" ]; then
  dpkg-deb -x "$(deb python3-tarvik)" "$root"
  py_round_trip "$root/usr/$packaged_python_dir" "from the package"
fi
if [ -n "$query" ]; then
  dpkg-deb -x "$(deb tarvik-gdk-pixbuf)" "$root"
  loader_query "$root/usr/$packaged_loader_dir/libpixbufloader-tvk.so" "from the package"
fi
echo "install and packages: ok"
