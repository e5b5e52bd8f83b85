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

# The .NET Framework 4.8 reference assemblies (a NuGet package, restored into
# the user's NuGet package folder, where tests/CMakeLists.txt looks for it):
# the check of the embedded scripts resolves the .NET types and members they
# name, and compiles their C#, against what Windows PowerShell 5.1 runs on.
# A throw-away project that only downloads the package restores it.
reference_version=1.0.3
reference_dir="${NUGET_PACKAGES:-$HOME/.nuget/packages}/microsoft.netframework.referenceassemblies.net48/$reference_version/build/.NETFramework/v4.8"
if [ ! -f "$reference_dir/mscorlib.dll" ]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "install-deps: the .NET SDK (dotnet) is needed to restore the .NET Framework reference assemblies" >&2
    exit 1
  fi
  restore_dir="$(mktemp -d)"
  trap 'rm -rf "$restore_dir"' EXIT
  cat >"$restore_dir/restore.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>net\$(BundledNETCoreAppTargetFrameworkVersion)</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.NETFramework.ReferenceAssemblies.net48" Version="[$reference_version]" />
  </ItemGroup>
</Project>
PROJECT
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$restore_dir/restore.csproj" --verbosity quiet
  rm -rf "$restore_dir"
  trap - EXIT
fi
