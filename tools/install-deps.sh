#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing tw-cli need.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev libyaml-dev
  libtomlplusplus-dev libexpat1-dev zlib1g-dev libqrencode-dev libboost-dev python3 openssl
  tmux git php-cli curl lld libsqlite3-0)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# PowerShell 7.6.9, a .NET global tool (in ~/.dotnet/tools, where the tests
# look for it): the tests parse and run the PowerShell scripts the program
# embeds. A later 7.7 may want a newer .NET than the machine's SDK.
if ! command -v pwsh >/dev/null 2>&1 && [ ! -x "$HOME/.dotnet/tools/pwsh" ]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "install-deps: the .NET SDK (dotnet) is needed to install PowerShell" >&2
    exit 1
  fi
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet tool install --global PowerShell --version 7.6.9
fi
