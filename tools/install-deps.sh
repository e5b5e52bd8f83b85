#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing tw-cli need.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev libyaml-dev
  libtomlplusplus-dev libexpat1-dev zlib1g-dev libqrencode-dev libboost-dev python3 openssl
  tmux git php-cli curl lld)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
