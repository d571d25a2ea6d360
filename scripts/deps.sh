#!/usr/bin/env bash
# Installs the Debian packages the build, the tests (curl: try_demo_check) and the
# README's examples need, only those that are missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config curl libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev python3-suds python3-zeep gsoap libgsoap-dev qt6-base-dev universal-ctags)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
