#!/usr/bin/env bash
# Installs what building, running and testing the viewer needs, from Debian's packages
# (clang and its runtime: the sanitizer builds and the fuzzing harnesses; dpkg-dev and file:
# the Debian package's dependencies; valgrind, python3 and strace: the instruction-count and key-latency
# measurements; GDCM, libjpeg, OpenJPEG, CharLS and FFmpeg's
# libraries: DICOM and video sources; libgdcm-tools, dcmtk and
# ffmpeg: the fixtures the tests make with the field's own tools; libdcmtk-dev: captures written as
# DICOM and stored to a PACS; dicom3tools, orthanc and curl: the validator and the PACS the tests
# run).
# Does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libinsighttoolkit5-dev
  freeglut3-dev libgl1-mesa-dev libgl1-mesa-dri
  googletest libgtest-dev libbenchmark-dev
  xvfb xdotool imagemagick x11-utils libx11-dev
  libopenigtlink-dev teem-apps zlib1g-dev libisal-dev libtiff-dev
  clang libclang-rt-14-dev
  dpkg-dev file
  valgrind python3 strace
  libgdcm-dev libgdcm-tools dcmtk libdcmtk-dev dicom3tools orthanc curl libjpeg-dev libopenjp2-7-dev libcharls-dev
  libavformat-dev libavcodec-dev libavdevice-dev libswscale-dev libavutil-dev ffmpeg
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
