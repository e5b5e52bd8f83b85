/*
 * Runs the bootstrap in a fixed order. The plan is read and parsed, the flags and the two new
 * paths are checked, and the temporary service's identity and capabilities are read through a
 * replaceable hook; only then is the staging directory created with mode 0700. Each planned
 * artifact is downloaded into it through a second hook, must have taken the admin proxy route, and
 * is hashed and counted against the plan before it joins the receipt. The receipt is encoded,
 * parsed back and written as a new file, and every failure after the mkdir passes through
 * stagingDirectory::finish, which removes the staging through the third hook. The explain path
 * only reads the plan and returns it as JSON.
 */
#include "app/scoop/scoop_bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/program_version.h"
#include "app/scoop/scoop_contract.h"
#include "app/scoop/scoop_doctor.h"
#include "downloadcmd/runner.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/netaddr.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

// Default hooks. The bootstrap always calls through these variables rather than the functions, so
// a replacement takes effect on the next run.
std::function<Expected<serviceCapabilitySet>(const Context&, const std::string&)> readScoopBootstrapCapabilities =
    readCapabilitiesAtURL;
std::function<Expected<scoopBootstrapDownloadResult>(const Context&, const scoopBootstrapArtifact&, const std::string&,
                                                     const std::string&)>
    runScoopBootstrapDownload = downloadScoopBootstrapArtifact;
std::function<Error(const std::string&)> removeScoopBootstrapStaging = fs::removeAll;

namespace {

// Where usage failures and a failed run point the user.
const std::vector<std::string> bootstrapHelpCommand = {"tw-cli", "help", "scoop", "bootstrap"};

// A bootstrap plan is a small document.
constexpr size_t planLimit = 1 << 20;

// The staging directory of one run, removed unless the run succeeded.
class stagingDirectory {
 public:
  explicit stagingDirectory(std::string path) : path_(std::move(path)) {}
  // The run's result. When the removal fails too, the failure the user
  // sees is still the run's own, with its code, next step and exit code,
  // and its message names the staging left on disk.
  Error finish(Error result) {
    // An empty Error means success: nothing is removed, and the staging directory with its
    // archives stays as the run's output.
    if (!result) return result;
    // Only failed runs reach here, and the removal goes through the replaceable hook.
    Error removal = removeScoopBootstrapStaging(path_);
    // A removal that worked leaves the run's own failure untouched.
    if (!removal) return result;
    // Normalizing first yields a cliFailure to copy the code, next command and next action from,
    // so only the message grows, for example "X; partial staging left behind at /s: <removal
    // error>". The original result stays as the cause.
    Error shown = normalizeCLIError(result, bootstrapHelpCommand);
    const cliFailure* own = findError<cliFailure>(shown);
    auto failure = makeCLIFailure(own->Code, own->Message + "; partial staging left behind at " + path_ + ": " +
                                                 removal.text(),
                                  result, own->NextCommand);
    failure->NextAction = own->NextAction;
    return Error(failure);
  }

 private:
  std::string path_;
};

// Surrounding whitespace is trimmed before cleaning, so an absolute path padded with spaces still
// passes the absolute-path checks.
std::string cleanFlagPath(const std::string& raw) { return hostpath::clean(trimSpace(raw)); }

// One artifact as explain shows it; Size is widened to long long for the JSON setter.
json::Value artifactJSON(const scoopBootstrapArtifact& a) {
  json::Value v = json::Value::object();
  v.set("role", a.Role);
  v.set("repository", a.Repository);
  v.set("commit", a.Commit);
  v.set("url", a.URL);
  v.set("sha256", a.SHA256);
  v.set("size", static_cast<long long>(a.Size));
  return v;
}

// Unlike executeScoopBootstrap, read errors pass through unwrapped, with no contract code added.
Expected<scoopBootstrapPlan> readPlan(const std::string& path) {
  auto data = fs::readRegularFile(path, planLimit);
  if (!data) return data.error();
  return parseScoopBootstrapPlan(*data);
}

// The downloads and their checks, once the staging directory exists.
Error stageArtifacts(const Context& ctx, const scoopBootstrapOptions& opts, const scoopBootstrapPlan& plan,
                     scoopBootstrapReceipt& receipt) {
  // Artifacts run in plan order and the first failure stops the loop; archives already staged stay
  // until finish removes the directory.
  for (const scoopBootstrapArtifact& artifact : plan.Artifacts) {
    // Each archive is named after its role, so role "main" gives <staging>/main.zip.
    const std::string output = hostpath::join(opts.StagingPath, artifact.Role + ".zip");
    auto fetched = runScoopBootstrapDownload(ctx, artifact, output, opts.AdminURL);
    if (!fetched) return fetched.error();
    // This is an exact match on the admin proxy candidate: no other route is accepted, whatever
    // the accelerated mode allowed.
    if (fetched->Selected != downloadcmd::candidateAdminProxy)
      return cliError("SCOOP_ACCELERATION_REQUIRED",
                      artifact.Role + " selected " + quote(fetched->Selected) + " instead of admin_proxy");
    auto verified = verifyBootstrapArtifact(output, artifact);
    if (!verified) return verified.error();
    // Both counts must equal the plan: the bytes the engine reported and the bytes
    // verifyBootstrapArtifact hashed.
    if (fetched->Bytes != artifact.Size || *verified != artifact.Size)
      return cliError("SCOOP_INTEGRITY_MISMATCH", artifact.Role + " byte count mismatch");
    // The receipt records the route and the hashed byte count; the last field is true because
    // every check above passed.
    receipt.Artifacts.push_back(scoopBootstrapArtifactReceipt{artifact.Role, artifact.Commit, fetched->Selected,
                                                              *verified, true});
  }
  return Error();
}

}  // namespace

// Help and error output from the flag parser is discarded; usage failures name the bootstrap help
// command as the next step.
Expected<scoopBootstrapOptions> parseScoopBootstrapOptions(const std::vector<std::string>& args, bool explain) {
  const std::vector<std::string>& help = bootstrapHelpCommand;
  scoopBootstrapOptions opts;
  // --json is accepted so that the word may appear among these arguments, but its value is never
  // read here.
  bool jsonFlag = false;  // JSON mode is the frame's decision
  FlagSet fs("scoop bootstrap");
  fs.setOutput(&discardWriter());
  fs.stringVar(&opts.PlanPath, "plan", "", "absolute scoop-bootstrap-plan-v1 JSON");
  fs.stringVar(&opts.StagingPath, "staging", "", "absolute new private staging directory");
  fs.stringVar(&opts.ReceiptPath, "receipt", "", "absolute new bootstrap receipt JSON");
  fs.stringVar(&opts.AdminURL, "admin-url", "", "temporary Tarnwick loopback admin URL");
  fs.boolVar(&opts.RequireAccelerated, "require-accelerated", false, "reject every non-admin-proxy route");
  fs.boolVar(&jsonFlag, "json", false, "print machine-readable output");
  if (Error err = fs.parse(args)) return cliError("INVALID_ARGUMENT", err.text(), err, help);
  if (!fs.args().empty())
    return cliError("INVALID_ARGUMENT", "scoop bootstrap has unexpected positional arguments", Error(), help);
  opts.PlanPath = cleanFlagPath(opts.PlanPath);
  opts.StagingPath = cleanFlagPath(opts.StagingPath);
  opts.ReceiptPath = cleanFlagPath(opts.ReceiptPath);
  // Plan and staging are needed in both modes, because explain reads the plan and shows the
  // staging path.
  if (!hostpath::isAbsolute(opts.PlanPath) || !hostpath::isAbsolute(opts.StagingPath))
    return cliError("INVALID_ARGUMENT", "plan and staging must be absolute paths", Error(), help);
  // Only execution needs an absolute receipt path and --require-accelerated; explain skips both.
  if (!explain && (!hostpath::isAbsolute(opts.ReceiptPath) || !opts.RequireAccelerated))
    return cliError("INVALID_ARGUMENT", "execution requires absolute --receipt and --require-accelerated", Error(),
                    help);
  // An empty --admin-url falls back to TARNWICK_ADMIN_URL from the environment, trimmed. An unset
  // variable leaves the URL empty.
  if (opts.AdminURL.empty()) {
    const char* announced = std::getenv("TARNWICK_ADMIN_URL");
    opts.AdminURL = trimSpace(announced ? announced : "");
  }
  // Only execution validates the URL, so explain works with no service announced. A bad URL maps
  // to SCOOP_ACCELERATION_REQUIRED.
  if (!explain) {
    if (Error err = validateLoopbackAdminURL(opts.AdminURL))
      return cliError("SCOOP_ACCELERATION_REQUIRED", err.text(), err);
  }
  return opts;
}

Error validateLoopbackAdminURL(const std::string& raw) {
  // Refuses anything but scheme http (in any case) with no user info, path, query, bare "?" or
  // fragment. The "#" is searched for in the raw string.
  auto u = net::parseURL(raw);
  if (!u || toLower(u->scheme) != "http" || !u->opaque.empty() || u->user || !u->path.empty() ||
      !u->rawPath.empty() || !u->rawQuery.empty() || u->forceQuery || raw.find('#') != std::string::npos)
    return newError("temporary Tarnwick admin URL must be plain loopback HTTP");
  auto parts = net::splitHostPort(u->host);
  auto ip = parts ? net::parseIP(parts->host) : std::nullopt;
  if (!parts || parts->port.empty() || !ip || !ip->isLoopback())
    return newError("temporary Tarnwick admin URL must include a loopback port");
  return Error();
}

Error validateScoopBootstrapCapabilities(const serviceCapabilitySet& capabilities,
                                         const std::vector<std::string>& required) {
  // The identity must be schema 1, with a non-empty version and build number and a commit matching
  // the Scoop commit pattern, before any capability is compared.
  const serviceBuildIdentity& service = capabilities.Service;
  if (capabilities.SchemaVersion != 1 || service.Version.empty() || service.BuildNumber.empty() ||
      !fullMatch(scoopCommitPattern(), service.Commit))
    return cliError("SCOOP_RUNTIME_IDENTITY_MISMATCH", "temporary Tarnwick capability identity is incomplete");
  // Each required name is looked up among the listed capabilities, and all absent names are
  // collected into one error. Required {a, b, c} against listed {b} reports "a, c"; an empty
  // requirement list passes.
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    bool listed = false;
    for (const std::string& have : capabilities.Capabilities) listed = listed || have == name;
    if (!listed) missing.push_back(name);
  }
  if (!missing.empty())
    return cliError("SCOOP_CAPABILITY_MISSING", "temporary Tarnwick lacks capabilities: " + join(missing, ", "));
  return Error();
}

Error validateNewBootstrapPaths(const scoopBootstrapOptions& opts) {
  const char* const code = "SCOOP_CACHE_PATH_INVALID";
  // Both paths are checked for existence before either parent, so an existing receipt is reported
  // even when the staging parent is also missing.
  for (const auto& [label, path] : {std::pair<std::string, std::string>{"staging", opts.StagingPath},
                                    std::pair<std::string, std::string>{"receipt", opts.ReceiptPath}}) {
    // A path whose parent equals its cleaned self is the filesystem root, such as "/", and is
    // refused.
    if (!hostpath::isAbsolute(path) || hostpath::parent(path) == hostpath::clean(path))
      return cliError(code, label + " path is unsafe");
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as existing.
    if (::lstat(path.c_str(), &st) == 0) return cliError(code, label + " path must not exist");
    // Any lstat failure other than ENOENT is refused too, with the system error attached.
    if (errno != ENOENT) return cliError(code, label + " path must not exist", fs::pathError("lstat", path, errno));
  }
  for (const auto& [label, path] : {std::pair<std::string, std::string>{"staging", opts.StagingPath},
                                    std::pair<std::string, std::string>{"receipt", opts.ReceiptPath}}) {
    // Only the parent's existence is checked, and stat follows links, so a parent reached through
    // a link is accepted.
    const std::string parent = hostpath::parent(path);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0)
      return cliError(code, label + " parent does not exist", fs::pathError("stat", parent, errno));
  }
  return Error();
}

Expected<std::int64_t> verifyBootstrapArtifact(const std::string& path, const scoopBootstrapArtifact& artifact) {
  const char* const code = "SCOOP_INTEGRITY_MISMATCH";
  // A failure to open the file as a regular file is reported as a missing archive.
  auto opened = fs::openRegularFile(path);
  if (!opened) return cliError(code, artifact.Role + " archive is missing", opened.error());
  UniqueFd fd = std::move(*opened);
  Sha256 digest;
  std::int64_t total = 0;
  Error readErr;
  std::vector<char> buf(fs::readChunkSize);
  // One byte past the expected size is enough to see an oversized file.
  const std::int64_t limit = artifact.Size + 1;
  // With Size 1000 the loop reads at most 1001 bytes. A 5000-byte file stops at 1001 and fails the
  // size comparison without being read to the end.
  while (total < limit) {
    // Each read asks for no more than the bytes left under the limit.
    const size_t want = size_t(std::min<std::int64_t>(std::int64_t(buf.size()), limit - total));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readErr = fs::pathError("read", path, errno);
      break;
    }
    // End of file ends the loop, leaving total at the file's real size when that is below the
    // limit.
    if (n == 0) break;
    digest.update({buf.data(), size_t(n)});
    total += n;
  }
  // The descriptor is closed explicitly so that a close error can fail the check too.
  const int closeErrno = fd.close();
  Error closeErr = closeErrno == 0 ? Error() : fs::pathError("close", path, closeErrno);
  // Success needs no read or close error, exactly Size bytes, and a hex digest equal to the plan's
  // SHA256 string by exact comparison.
  if (!readErr && !closeErr && total == artifact.Size && digest.hexDigest() == artifact.SHA256) return total;
  // When both the read and the close failed, their texts are joined on separate lines and the read
  // error is kept as the wrapped cause. A plain size or digest mismatch has no cause.
  Error cause = readErr && closeErr ? makeWrappedError(readErr.text() + "\n" + closeErr.text(), readErr)
                                    : (readErr ? readErr : closeErr);
  return cliError(code, artifact.Role + " archive size or SHA256 mismatch", cause);
}

Expected<scoopBootstrapDownloadResult> downloadScoopBootstrapArtifact(const Context& ctx,
                                                                      const scoopBootstrapArtifact& artifact,
                                                                      const std::string& output,
                                                                      const std::string& adminURL) {
  // Starts from the engine defaults, then forces quiet accelerated mode through the given admin
  // URL with a 120-second timeout.
  downloadcmd::Options opts = downloadcmd::DefaultOptions();
  opts.url = artifact.URL;
  opts.outputPath = output;
  opts.quiet = true;
  opts.mode = downloadcmd::modeAccelerated;
  opts.adminURL = adminURL;
  opts.timeout = std::chrono::seconds(120);
  // The plan names each archive's size: a transfer that passes it stops there
  // instead of filling the staging folder before the size check rejects it.
  opts.maxBytes = std::uint64_t(artifact.Size);
  // Progress and events are off and both writers discard their output, so the engine prints
  // nothing.
  opts.progress = "none";
  opts.events = "none";
  downloadcmd::Result result = downloadcmd::Runner().Run(ctx, std::move(opts), discardWriter(), discardWriter());
  // On success only the chosen route and the byte count are returned; stageArtifacts checks both.
  if (result.status == downloadcmd::statusOK) return scoopBootstrapDownloadResult{result.selected, result.bytes};
  // The engine's failure as the body passed maxBytes: the archive is larger
  // than planned, which the size check would have said.
  if (hasSuffix(result.error, format(": response body exceeds %d bytes", artifact.Size)))
    return cliError("SCOOP_INTEGRITY_MISMATCH", artifact.Role + " archive size or SHA256 mismatch",
                    newError(result.error));
  // Every other engine failure becomes SCOOP_ACCELERATION_REQUIRED carrying the engine's text.
  return cliError("SCOOP_ACCELERATION_REQUIRED", "accelerated archive download failed: " + result.error);
}

Expected<scoopBootstrapReceipt> executeScoopBootstrap(const Context& ctx, const scoopBootstrapOptions& opts) {
  // Failures to read the plan are tagged with the contract-invalid code.
  auto data = fs::readRegularFile(opts.PlanPath, planLimit);
  if (!data) return cliError(errorcode::scoopContractInvalid, "read bootstrap plan: " + data.error().text(), data.error());
  auto plan = parseScoopBootstrapPlan(*data);
  if (!plan) return plan.error();
  // Repeats the parser's check, so options built without the parser still need the flag.
  if (!opts.RequireAccelerated) return cliError("SCOOP_ACCELERATION_REQUIRED", "--require-accelerated is mandatory");
  // Path checks and the capability read come before mkdir, so failures up to here leave nothing on
  // disk.
  if (Error err = validateNewBootstrapPaths(opts)) return err;
  auto capabilities = readScoopBootstrapCapabilities(ctx, opts.AdminURL);
  if (!capabilities)
    return cliError("SCOOP_CAPABILITY_MISSING", "read temporary Tarnwick capabilities: " + capabilities.error().text(),
                    capabilities.error());
  if (Error err = validateScoopBootstrapCapabilities(*capabilities, plan->RequiredCapabilities)) return err;
  // Mode 0700 keeps the staging private. mkdir also fails if the path appeared after the existence
  // check, so an existing directory is never reused.
  if (::mkdir(opts.StagingPath.c_str(), 0700) != 0) {
    Error err = fs::pathError("mkdir", opts.StagingPath, errno);
    return cliError("SCOOP_CACHE_PATH_INVALID", "create private staging: " + err.text(), err);
  }
  // From here on, every failure is routed through staging.finish.
  stagingDirectory staging(opts.StagingPath);

  scoopBootstrapReceipt receipt;
  // Status is "passed" from the start because the receipt is only written once every step below
  // has succeeded.
  receipt.SchemaVersion = 1;
  receipt.Status = "passed";
  receipt.Operation = "scoop-bootstrap";
  // The accelerator record pairs this program's Version with the service's version, commit and
  // build number, a true flag, and the capability list the service reported.
  receipt.Accelerator = scoopBootstrapAccelerator{Version,
                                                  capabilities->Service.Version,
                                                  capabilities->Service.Commit,
                                                  capabilities->Service.BuildNumber,
                                                  true,
                                                  capabilities->Capabilities};
  if (Error err = staging.finish(stageArtifacts(ctx, opts, *plan, receipt))) return err;
  const std::string bytes = encodeScoopDocument(receipt);
  // The encoded receipt is parsed back before writing, so a document the receipt parser rejects
  // never reaches disk, and that failure removes the staging.
  if (auto checked = parseScoopBootstrapReceipt(bytes); !checked) return staging.finish(checked.error());
  // The receipt must be a new file. A write failure is coded SCOOP_ROLLBACK_FAILED and also
  // removes the staging with its archives.
  if (Error err = writeNewFileAtomic(opts.ReceiptPath, bytes))
    return staging.finish(cliError("SCOOP_ROLLBACK_FAILED", "write bootstrap receipt: " + err.text(), err));
  return receipt;
}

Expected<std::string> explainScoopBootstrap(const scoopBootstrapOptions& opts) {
  // Only the plan is read: no capability read, path check or download happens here.
  auto plan = readPlan(opts.PlanPath);
  if (!plan) return plan.error();
  json::Value artifacts = json::Value::array();
  for (const scoopBootstrapArtifact& a : plan->Artifacts) artifacts.push(artifactJSON(a));
  json::Value doc = json::Value::object();
  doc.set("schema_version", 1);
  doc.set("operation", plan->Operation);
  doc.set("read_only", true);
  doc.set("staging_path", opts.StagingPath);
  doc.set("required_capabilities", plan->RequiredCapabilities);
  doc.set("artifacts", std::move(artifacts));
  // Indented JSON with HTML escaping; the adapter splits it on newlines and prints each line as a
  // terminal line.
  return json::encode(doc, {.indent = true, .escapeHTML = true});
}

}  // namespace tw
