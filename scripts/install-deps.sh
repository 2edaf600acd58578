#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git ca-certificates
  clang
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libavfilter-dev
  libx264-dev libyuv-dev ffmpeg
  libwebrtc-audio-processing-dev libspeexdsp-dev
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-damage0-dev
  libxcb-composite0-dev libxcb-image0-dev libxcb-shape0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libpulse-dev pulseaudio pulseaudio-utils xvfb x11-utils x11-xserver-utils
  libturbojpeg0-dev libspng-dev libcurl4-openssl-dev libssl-dev libboost-dev
  python3 sox time bc openssl
  # Wayland: the ScreenCast portal and PipeWire video; the test stack is GNOME's compositor
  # headless with PipeWire, WirePlumber and pipewire-pulse on a private session bus.
  libpipewire-0.3-dev libglib2.0-dev libwayland-dev wayland-protocols libwayland-bin
  mutter gnome-shell pipewire wireplumber pipewire-pulse xdg-desktop-portal xdg-desktop-portal-gnome
  dbus dbus-bin libglib2.0-bin
  # The Wayland benchmark's reference: GStreamer reading the same portal stream.
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-pulseaudio
  # The recording profile by library (bench/recorder/profile.sh).
  linux-perf
  # The package test: building the .deb and checking it.
  dpkg-dev lintian file
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js with npm and the Node-API headers, for the window_corners addon. A Node that already
# brings all three (a NodeSource build carries npm and the headers itself) is kept: Debian's npm
# conflicts with it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null || [ ! -e /usr/include/node/node_api.h ]; then
  missing+=(nodejs npm libnode-dev)
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
