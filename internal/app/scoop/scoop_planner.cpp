/*
 * Runs the built-in planner script. The script text is written to a new temporary .ps1 file,
 * Windows PowerShell is started on it with no input and both output streams captured, and the
 * trimmed standard output is parsed as a scoopPlan. The scriptFile object lives for the whole of
 * runScoopMetadataAdapter, so its destructor unlinks the file after the process has ended, whether
 * the run succeeded or failed. A failed run is reported with the trimmed standard error, or with
 * the run's own error when that is blank.
 */
#include "app/scoop/scoop_planner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/core/error_codes.h"
#include "app/scoop/scoop_contract.h"
#include "app/tools/tool_command.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {
namespace {

// The plan is one compact line and the errors a few records; far larger
// output is not a planner's.
constexpr size_t plannerOutputLimit = 64 << 20;

// The script's temporary file, removed when the run ends.
class scriptFile {
 public:
  scriptFile() = default;
  scriptFile(const scriptFile&) = delete;
  scriptFile& operator=(const scriptFile&) = delete;
  ~scriptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error write(std::string_view text) {
    std::string pattern = hostpath::join(fs::tempDir(), "tw-cli-scoop-adapter-XXXXXX.ps1");
    // The 4 keeps the four-character ".ps1" suffix after the six X's that are replaced. O_CLOEXEC
    // keeps the descriptor from passing into child processes such as powershell.exe.
    int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);  // created new with mode 0600
    if (fd < 0)
      return scoopContractFailure(errorcode::scoopContractInvalid, "create metadata adapter: %v", fs::pathError("open", pattern, errno).text());
    // The path is recorded before any write, so a failed write still leaves the file for the
    // destructor to unlink.
    path_ = pattern;
    // A write call may store fewer bytes than asked, so the loop advances by what each call
    // reports. An EINTR retries the same slice.
    for (size_t written = 0; written < text.size();) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error err = fs::pathError("write", path_, errno);
        ::close(fd);
        return scoopContractFailure(errorcode::scoopContractInvalid, "write metadata adapter: %v", err.text());
      }
      written += size_t(n);
    }
    // A close failure is returned as the plain path error and is not wrapped as a contract
    // failure.
    if (::close(fd) != 0) return fs::pathError("close", path_, errno);
    return Error();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::vector<std::string> scoopPlannerArgs(const std::string& scriptPath, const scoopWorkflowOptions& opts) {
  // -ExecutionPolicy Bypass lets the temporary script run. With -File, the words after the script
  // path become the script's own parameters.
  return {"-NoLogo",    "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-File",      scriptPath,   "-Operation",      opts.Operation,     "-Target",
          opts.Target,  "-Architecture", opts.Architecture};
}

Expected<scoopPlan> runScoopMetadataAdapter(const Context& ctx, const scoopWorkflowOptions& opts) {
  scriptFile script;
  if (Error err = script.write(scoopPlannerScript)) return err;

  proc::Command cmd;
  cmd.name = "powershell.exe";
  cmd.args = scoopPlannerArgs(script.path(), opts);
  // Windows PowerShell's own modules only, whatever the user's module path holds.
  if (const char* root = std::getenv("SystemRoot"); root && *root) {
    const std::string modules = hostpath::join(root, "System32/WindowsPowerShell/v1.0/Modules");
    // PSModulePath is set over the current environment. When SystemRoot is unset or empty, cmd.env
    // is left as it was.
    cmd.env = mergeToolEnvironment(proc::environment(), {{"PSModulePath", modules}});
  }
  // With no input stream, the script cannot block on a prompt. Each output is captured up to
  // plannerOutputLimit (64 << 20 = 64 MiB).
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.out.captureLimit = plannerOutputLimit;
  cmd.err.mode = proc::Output::Mode::Capture;
  cmd.err.captureLimit = plannerOutputLimit;
  proc::Result result;
  if (Error err = proc::run(ctx, cmd, &result)) {
    // Standard error is preferred because it carries the script's own message. The run's error
    // text is used only when standard error is blank.
    std::string explanation = trimSpace(result.err);
    if (explanation.empty()) explanation = err.text();
    return scoopContractFailure(errorcode::scoopContractInvalid, "Scoop metadata adapter failed: %s", explanation);
  }
  // Surrounding whitespace is trimmed before the strict parse.
  return parseScoopPlan(trimSpace(result.out));
}

}  // namespace tw
