#!/usr/bin/env bash
# Installs every Debian package the build and the tests need; skips what is there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libcurl4-openssl-dev libzip-dev libicu-dev libbrotli-dev libssl-dev zlib1g-dev
  libsecret-1-dev libglib2.0-dev libcpp-httplib-dev nlohmann-json3-dev rapidjson-dev
  lua5.1 dbus gnome-keyring zip libarchive-tools
  libwebkit2gtk-4.1-dev libgtk-3-dev libdbusmenu-glib-dev
  xvfb xauth xdotool imagemagick minisign chromium fonts-manrope fonts-jetbrains-mono
  # The tests of a game on a drive shared with Windows mount NTFS through FUSE.
  ntfs-3g fuse3
)
# Node.js and npm for the page's build and tests; a machine that already has them keeps its own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
