#!/usr/bin/env bash
# Installs every Debian package the build, tests and benchmarks need.
# Only what is missing is installed; works as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang-14 clang libclang-rt-14-dev
  libfuzzer-14-dev clang-format git
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # core runtime
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev libsqlite3-dev libzstd-dev libcurl4-openssl-dev
  libicu-dev libvterm-dev libutf8proc-dev tmux vim less libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libasound2-dev libsoxr-dev ca-certificates
  # microphone tests: speech to feed ALSA's file device
  espeak-ng sox
  # schema generator and oracle
  protobuf-compiler libprotobuf-dev python3 python3-protobuf
  # network stand-ins
  python3-cryptography python3-spake2 python3-aiohttp iproute2 nftables curl
  # desktop
  libgtk-3-dev xvfb xauth dbus dbus-x11 xclip xdotool x11-apps imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

# sudo resets the environment, so the non-interactive front end is passed
# through env rather than exported.
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing ${missing[*]}; run this script as root or install sudo" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
