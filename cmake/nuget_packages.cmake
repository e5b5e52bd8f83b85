# Sets tw_nuget_packages to the user's NuGet package folder: $NUGET_PACKAGES,
# or ~/.nuget/packages when it is unset or empty (as NuGet takes it, and as
# tools/install-deps.sh, which restores packages there, does).
set(tw_nuget_packages "$ENV{HOME}/.nuget/packages")
if(NOT "$ENV{NUGET_PACKAGES}" STREQUAL "")
  set(tw_nuget_packages "$ENV{NUGET_PACKAGES}")
endif()
