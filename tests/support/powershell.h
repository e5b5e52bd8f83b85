// The real PowerShell for tests whose subject is what an embedded script
// does: `powershell.exe` on a test's PATH is a thin shim that hands its words
// unchanged to PowerShell 7, run from a private copy of its home (PSHOME), so
// that the scripts' imports by full path below $PSHOME find the stand-ins
// for what is Windows' own (the Appx module, tests/fixtures/powershell/Appx)
// beside PowerShell's own modules. winsqlite3.dll resolves to Debian's
// SQLite library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/cli_runner.h"

namespace tw::test {

// PowerShell's own files that name its home: copied, so that the host takes
// the copy's folder as the home; every other entry is a link.
inline bool powerShellHomeCopiedFile(const std::string& name) {
  return name == "pwsh.dll" || name == "pwsh.deps.json" || name == "pwsh.runtimeconfig.json";
}

// Builds DIR/pshome (the private home, with the Appx stand-in among its
// modules) and DIR/pslib (winsqlite3.dll), and writes BIN/powershell.exe.
// Returns the shim's path; empty (with a test failure) when PowerShell 7 is
// missing.
//
// With `outputCodePage` (a Python codec name: "cp850", "cp936", ...) the shim
// writes PowerShell's standard output in that code page instead of UTF-8, as
// Windows PowerShell 5.1 writes redirected output in the console's code page:
// a character the code page lacks becomes "?". Standard error and the exit
// status pass through unchanged.
inline std::string placePowerShell(const std::string& dir, const std::string& bin,
                                   const std::string& outputCodePage = "") {
  namespace sfs = std::filesystem;
  const std::string real = TW_POWERSHELL_HOME;
  if (real.empty()) {
    ADD_FAILURE() << "PowerShell 7 is not installed: run tools/install-deps.sh, then configure again";
    return "";
  }
  const std::string home = dir + "/pshome", lib = dir + "/pslib";
  std::error_code ec;
  sfs::create_directories(home + "/Modules", ec);
  sfs::create_directories(lib, ec);
  sfs::create_directories(bin, ec);
  for (const auto& entry : sfs::directory_iterator(real)) {
    const std::string name = entry.path().filename();
    if (name == "Modules") continue;
    if (powerShellHomeCopiedFile(name)) sfs::copy_file(entry.path(), home + "/" + name, ec);
    else sfs::create_symlink(entry.path(), home + "/" + name, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }
  for (const auto& entry : sfs::directory_iterator(real + "/Modules")) {
    const std::string name = entry.path().filename();
    sfs::create_symlink(entry.path(), home + "/Modules/" + name, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }
  sfs::create_symlink(TW_FIXTURES_DIR "/powershell/Appx", home + "/Modules/Appx", ec);
  EXPECT_FALSE(ec) << "Appx: " << ec.message();
  const std::string sqlite = TW_SQLITE3_LIBRARY;
  if (!sfs::exists(sqlite)) {
    ADD_FAILURE() << "SQLite's library (" << sqlite << ") is missing: run tools/install-deps.sh, then configure again";
  } else {
    sfs::create_symlink(sqlite, lib + "/winsqlite3.dll", ec);
    EXPECT_FALSE(ec) << "winsqlite3.dll: " << ec.message();
  }
  // Windows PowerShell 5.1 writes no colour codes, checks for no update and
  // sends no telemetry; neither does this one.
  const std::string shim = bin + "/powershell.exe";
  const std::string powerShell = "'" TW_POWERSHELL_HOST "' '" + home + "/pwsh.dll' \"$@\"";
  const std::string recoded =
      "python3 -c 'import subprocess, sys\n"
      "run = subprocess.run(sys.argv[2:], stdout=subprocess.PIPE)\n"
      "sys.stdout.buffer.write(run.stdout.decode(\"utf-8\", \"replace\").encode(sys.argv[1], \"replace\"))\n"
      "sys.exit(run.returncode if run.returncode >= 0 else 128 - run.returncode)' '" +
      outputCodePage + "' " + powerShell;
  EXPECT_FALSE(fs::writeFile(shim,
                             "#!/bin/sh\n"
                             "export LD_LIBRARY_PATH='" + lib + "'\n"
                             "export NO_COLOR=1 POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off\n"
                             "export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1\n"
                             "exec " + (outputCodePage.empty() ? powerShell : recoded) + "\n",
                             0755));
  return shim;
}

// Runs the shim at `shim` with `args` in `dir`, with `env` (HOME included).
inline ProcessRun runPowerShell(const std::string& shim, const std::string& dir, const std::vector<std::string>& args,
                                std::vector<std::string> env) {
  return runProgramIn(dir, shim, args, std::move(env), std::chrono::seconds(120));
}

}  // namespace tw::test
