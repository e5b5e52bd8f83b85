// Runs the download command as `tw-cli download` would, for the benchmark.
#include <string>
#include <vector>

#include "downloadcmd/cli.h"
#include "platform/io.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::downloadcmd::RunCLIWithCommandName(args, tw::standardOutput(), tw::standardError(), "tw-cli download");
}
