#!/usr/bin/env bash
# Installs what building and testing tw-cli need on Debian 12, as root.
#
#   tools/install-deps.sh --build   what the build needs: Debian's packages
#                                   alone (compiler, CMake, Ninja, the
#                                   libraries, GoogleTest)
#   tools/install-deps.sh           that, and what the tests need: Debian's
#                                   packages for the real programs they drive,
#                                   then PowerShell 7.6.9 and the .NET
#                                   Framework 4.8 reference assemblies, both
#                                   through the .NET 10 SDK (dotnet), which
#                                   Debian does not package: without it (an
#                                   older SDK alone counts as none) the
#                                   script stops before installing anything
#
# Only what is missing is installed; a second run changes nothing.
set -euo pipefail

usage() { echo "usage: tools/install-deps.sh [--build]" >&2; }
build_only=0
case $# in
  0) ;;
  1)
    if [ "$1" = --build ]; then build_only=1; else usage; exit 2; fi
    ;;
  *) usage; exit 2 ;;
esac

build_packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev libyaml-dev
  libtomlplusplus-dev libexpat1-dev zlib1g-dev libqrencode-dev libboost-dev libidn2-dev lld)
# python3 runs the fake service and the fake programs, openssl makes their
# test certificates, libsqlite3-0 stands in for winsqlite3.dll. The rest are
# the real programs that tests drive, each a Debian 12 version that tw-cli
# accepts: tmux (the installer menu on a terminal), git, php-cli (the
# Composer plugin), curl (through the loopback relay), maven and a Java 17
# runtime (real Maven reads the settings tw-cli writes; Java also runs the
# Gradle wrapper), npm (through the relay). A test that finds one of these missing skips
# with a message that .ci/run refuses. Debian 12's cargo (0.66) is older than
# the 1.68 that the cargo profile needs, so cargo is not installed here: the
# real cargo test runs where rustup's cargo is on PATH and says so when it
# skips.
test_packages=(python3 openssl libsqlite3-0 tmux git php-cli curl maven openjdk-17-jre-headless)

# PowerShell 7.6.9 and the .NET Framework 4.8 reference assemblies come
# through the .NET SDK, which Debian does not package. Without it the set-up
# stops here, before it installs anything.
reference_version=1.0.3
# An empty NUGET_PACKAGES counts as unset, as NuGet takes it and as the
# configure looks for the package (cmake/nuget_packages.cmake).
reference_dir="${NUGET_PACKAGES:-$HOME/.nuget/packages}/microsoft.netframework.referenceassemblies.net48/$reference_version/build/.NETFramework/v4.8"
# PowerShell 7.6.9 runs on .NET 10: a dotnet with only an older SDK would
# fail later, in `dotnet tool install`, so its SDKs are looked at here.
has_dotnet_10_sdk() {
  command -v dotnet >/dev/null 2>&1 || return 1
  local sdks
  sdks=$(dotnet --list-sdks 2>/dev/null) || return 1
  grep -q '^10\.' <<<"$sdks"
}
need_pwsh=0
need_references=0
if [ "$build_only" = 0 ]; then
  if ! command -v pwsh >/dev/null 2>&1 && [ ! -x "$HOME/.dotnet/tools/pwsh" ]; then need_pwsh=1; fi
  if [ ! -f "$reference_dir/mscorlib.dll" ]; then need_references=1; fi
  if [ $((need_pwsh + need_references)) -gt 0 ] && ! has_dotnet_10_sdk; then
    echo "install-deps: the tests need the .NET 10 SDK (dotnet), for PowerShell 7.6.9 and the .NET Framework 4.8 reference assemblies; Debian 12 does not package it" >&2
    echo "install-deps: install the .NET 10 SDK (https://learn.microsoft.com/dotnet/core/install/linux-debian), then run tools/install-deps.sh again" >&2
    echo "install-deps: 'tools/install-deps.sh --build' installs what building tw-cli needs, without it" >&2
    exit 1
  fi
fi

packages=("${build_packages[@]}")
if [ "$build_only" = 0 ]; then packages+=("${test_packages[@]}"); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm only where no npm is on PATH: a Node.js from elsewhere (NodeSource's
# nodejs bundles npm) conflicts with Debian's npm package.
if [ "$build_only" = 0 ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "$build_only" = 1 ]; then exit 0; fi

# PowerShell 7.6.9, a .NET global tool (in ~/.dotnet/tools, where the tests
# look for it), which runs on .NET 10: the tests parse and run the
# PowerShell scripts the program embeds. A later 7.7 may want a newer .NET
# than the machine's SDK.
if [ "$need_pwsh" = 1 ]; then
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet tool install --global PowerShell --version 7.6.9
fi

# The .NET Framework 4.8 reference assemblies (a NuGet package, restored into
# the user's NuGet package folder, where tests/CMakeLists.txt looks for it):
# the check of the embedded scripts resolves the .NET types and members they
# name, and compiles their C#, against what Windows PowerShell 5.1 runs on.
# A throw-away project that only downloads the package restores it.
if [ "$need_references" = 1 ]; then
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
