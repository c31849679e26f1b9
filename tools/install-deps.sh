#!/bin/sh
# Installs the Debian 12 packages that building, testing and fuzzing relmat need (clang and its
# runtime libraries for the libFuzzer targets included); installs nothing and does not touch the
# network when they are all present. Run as root (or through sudo).
set -eu
need="g++ cmake ninja-build libopenblas-dev libgtest-dev libdnnl-dev clang libclang-rt-14-dev librsvg2-bin libxml2-utils libpng-dev openmpi-bin libopenmpi-dev libscalapack-openmpi-dev libsuitesparse-dev libhts-dev nlohmann-json3-dev pkg-config plink1.9 plink2"
missing=""
for p in $need; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
