#!/bin/sh
# Installs the Debian 12 packages the build, the tests and the simulator need.
# As root it runs apt-get itself; otherwise it prints what to install.
set -e
PKGS="cmake ninja-build g++ clang libclang-rt-14-dev make git python3
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      libssl-dev zlib1g-dev nlohmann-json3-dev libcli11-dev python3-cbor2 python3-cryptography valgrind
      g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  echo "bootstrap: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "bootstrap: missing Debian packages:$missing" >&2
  echo "bootstrap: run as root: apt-get install$missing" >&2
  exit 1
fi
