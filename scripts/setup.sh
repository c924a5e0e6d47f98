#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need,
# when they are missing. Safe to run again.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config googletest libgtest-dev
      libgmock-dev libbenchmark-dev libinih-dev libcli11-dev nlohmann-json3-dev zlib1g-dev can-utils
      valgrind tshark python3-can python3-canmatrix python3-pytest help2man nftables iproute2 dpkg-dev file
      qemu-system-x86 busybox-static)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # tshark's package asks whether non-root users may capture; the tests
  # read files and need no capture rights.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $sudo_cmd debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
# The SocketCAN tests run in a small virtual machine with Debian's kernel
# (this machine's may have no CAN): fetch that kernel once, now.
"$(dirname "$0")/vcan-vm.sh" --fetch-kernel >/dev/null
