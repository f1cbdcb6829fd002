#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian 12).
set -euo pipefail
packages=(build-essential cmake clang-14 libclang-rt-14-dev libgtest-dev libbenchmark-dev
          libwxgtk3.2-dev libglib2.0-dev libcli11-dev xvfb xauth dbus
          imagemagick libjpeg-turbo-progs libjxl-tools valgrind libssl-dev
          pkg-config python3-dev python3-pybind11 pybind11-dev python3-pytest
          libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info
          libxxhash-dev parallel dpkg-dev file lintian python3-pil python3-venv zsh
          libfuse3-dev fuse3 rsync universal-ctags
          openbox x11-utils libnotify-bin ccache desktop-file-utils
          g++-mingw-w64-x86-64-posix wine wine64 nsis xz-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
