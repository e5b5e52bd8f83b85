// The command front of `runtime exec`: options, the identity file, the
// executable's verification, and the run with its cleanup and receipt.
#include "app/scoop/runtime_exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/exit_code.h"
#include "app/core/output.h"
#include "app/scoop/scoop_contract.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json_decode.h"
#include "platform/sha256.h"
#include "platform/strings.h"

namespace tw {
namespace {

// The help command attached to argument errors, so the failure can point at the usage.
const std::vector<std::string> runtimeExecHelp = {"tw-cli", "help", "runtime", "exec"};

Error invalidRuntimeArgument(const std::string& message, Error cause = Error()) {
  return cliError(errorcode::invalidArgument, message, std::move(cause), runtimeExecHelp);
}

Error identityMismatch(const std::string& message, Error cause = Error()) {
  return cliError(errorcode::scoopRuntimeIdentityMismatch, message, std::move(cause));
}

// Copy failures are this run's own start failure rather than an identity problem; the error stays
// attached as the cause.
Error runtimeCopyFailed(const Error& err) { return cliError(errorcode::scoopRuntimeStartFailed, err.text(), err); }

// The private copy's side of the copy: its write failures, named by the
// copy's path, are kept apart from read failures of the source.
class runtimeCopyWriter final : public Writer {
 public:
  runtimeCopyWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error write(std::string_view data) override {
    // Keeps the latest write result, so that after copyStream returns the caller can tell a failed
    // write of the copy from a failed read of the source.
    failure_ = fs::writeAll(fd_, path_, data);
    return failure_;
  }
  int fd() const override { return fd_; }
  const Error& failure() const { return failure_; }

 private:
  int fd_;
  std::string path_;
  Error failure_;
};

}  // namespace

// Trims each value, drops blanks, and returns the rest sorted and without duplicates: {" b", "a",
// "b", ""} gives {"a", "b"}.
std::vector<std::string> uniqueRuntimeStrings(const std::vector<std::string>& values) {
  std::set<std::string> seen;
  for (const std::string& value : values) {
    std::string trimmed = trimSpace(value);
    if (!trimmed.empty()) seen.insert(trimmed);
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

json::Value runtimeExecReceipt::toJSON() const {
  json::Value service = json::Value::object();
  service.set("version", Service.Version);
  service.set("commit", Service.Commit);
  service.set("build_number", Service.BuildNumber);
  json::Value doc = json::Value::object();
  doc.set("schema_version", SchemaVersion);
  doc.set("status", Status);
  doc.set("ephemeral", Ephemeral);
  doc.set("service", std::move(service));
  // Absent capabilities are written as JSON null rather than as an empty list.
  doc.set("capabilities", Capabilities ? json::Value(*Capabilities) : json::Value(nullptr));
  doc.set("admin_url", AdminURL);
  doc.set("tls_address", TLSAddress);
  doc.set("child_exit_code", ChildExitCode);
  doc.set("cleanup", Cleanup);
  return doc;
}

Expected<runtimeExecOptions> parseRuntimeExecOptions(const std::vector<std::string>& args) {
  // The first "--" splits runtime flags from the child command; with no separator, or nothing
  // after it, there is no command to run.
  auto separator = std::find(args.begin(), args.end(), "--");
  if (separator == args.end() || separator + 1 == args.end())
    return invalidRuntimeArgument("runtime exec requires -- COMMAND...");
  std::vector<std::string> flagWords(args.begin(), separator);

  runtimeExecOptions opts;
  std::string serviceBinary, identity;
  std::vector<std::string> capabilities;
  bool jsonFlag = false;
  FlagSet flags("runtime exec");
  DiscardWriter quiet;
  // Flag-parse messages go nowhere, so parse errors surface only through the returned error with
  // its help hint.
  flags.setOutput(&quiet);
  flags.stringVar(&serviceBinary, "service-binary", "", "absolute verified tarnwick executable");
  flags.stringVar(&identity, "identity", "", "absolute expected identity JSON");
  flags.funcVar("require-capability", "required service capability (repeatable)",
                [&capabilities](const std::string& value) -> Error {
                  std::string trimmed = trimSpace(value);
                  if (trimmed.empty()) return newError("capability must not be empty");
                  capabilities.push_back(trimmed);
                  return Error();
                });
  flags.boolVar(&jsonFlag, "json", false, "print a machine-readable runtime receipt");
  if (Error err = flags.parse(flagWords)) return invalidRuntimeArgument(err.text(), err);
  // A positional word before "--" is rejected rather than taken as part of the command.
  if (!flags.args().empty()) return invalidRuntimeArgument("runtime flags must precede --");

  serviceBinary = trimSpace(serviceBinary);
  identity = trimSpace(identity);
  // Both paths are checked after trimming and must start with '/', and only then are they cleaned.
  if (serviceBinary.empty() || identity.empty() || serviceBinary.front() != '/' || identity.front() != '/')
    return invalidRuntimeArgument("service-binary and identity must be absolute paths");
  opts.ServiceBinary = fs::cleanPath(serviceBinary);
  opts.IdentityPath = fs::cleanPath(identity);
  opts.RequiredCapabilities = uniqueRuntimeStrings(capabilities);
  opts.Command.assign(separator + 1, args.end());
  // Only the program word must be non-blank; later words are passed on as given.
  if (trimSpace(opts.Command.front()).empty()) return invalidRuntimeArgument("runtime child command is empty");
  return opts;
}

Expected<runtimeExpectedIdentity> loadRuntimeIdentity(const std::string& path) {
  auto data = fs::readRegularFile(path, runtimeIdentityFileLimit);
  if (!data) return identityMismatch("read runtime identity: " + data.error().text(), data.error());
  std::string_view rest;
  // Only the first JSON value is decoded; anything after it other than white space is rejected
  // below.
  auto doc = json::parseFirstValue(*data, &rest);
  if (!doc) return identityMismatch("invalid runtime identity: " + doc.error().text(), doc.error());
  runtimeExpectedIdentity id;
  json::ObjectDecoder d(*doc, "runtimeExpectedIdentity", json::Strict);
  d.field("schema_version", &id.SchemaVersion);
  d.field("version", &id.Version);
  d.field("commit", &id.Commit);
  d.field("build_number", &id.BuildNumber);
  d.field("sha256", &id.SHA256);
  d.field("required_capabilities", &id.RequiredCapabilities);
  if (Error err = d.finish()) return identityMismatch("invalid runtime identity: " + err.text(), err);
  if (!json::onlyWhiteSpace(rest)) return identityMismatch("runtime identity contains trailing JSON");
  // Lower-casing before the pattern check lets an upper-case digest in the file pass and be
  // compared in lower case.
  id.SHA256 = toLower(id.SHA256);
  // Schema version 1 and a non-empty version, commit and build number are all required.
  if (id.SchemaVersion != 1 || id.Version.empty() || id.Commit.empty() || id.BuildNumber.empty() ||
      !fullMatch(scoopSHA256Pattern(), id.SHA256))
    return identityMismatch("runtime identity is incomplete");
  id.RequiredCapabilities = uniqueRuntimeStrings(id.RequiredCapabilities);
  return id;
}

Expected<std::string> readRuntimeBinaryVersion(const Context& ctx, const std::string& path) {
  // The version query gets at most five seconds, however much longer the caller's own deadline
  // would allow.
  Context limited = ctx.withTimeout(std::chrono::seconds(5));
  proc::Command cmd;
  cmd.name = path;
  cmd.args = {"--version"};
  // The binary gets no input, and stdout and stderr share one buffer, so the error message below
  // carries whatever the binary printed.
  cmd.input = proc::Command::Input::Null;
  BufferWriter combined;
  cmd.out.mode = proc::Output::Mode::ToWriter;
  cmd.out.writer = &combined;
  cmd.err.mode = proc::Output::Mode::ToWriter;
  cmd.err.writer = &combined;
  if (Error err = proc::run(limited, cmd)) {
    // The time limit shows as its own cause, not as the kill it led to.
    Error cause = limited.err() ? limited.err() : err;
    return errorf("%w: %s", cause, trimSpace(combined.str()));
  }
  return trimSpace(combined.str());
}

// Replaceable hook, so the version query can be swapped without running a binary.
std::function<Expected<std::string>(const Context&, const std::string&)> runtimeReadBinaryVersion =
    readRuntimeBinaryVersion;

Expected<serviceBuildIdentity> verifyRuntimeBinary(const Context& ctx, const std::string& path,
                                                   const runtimeExpectedIdentity& expected) {
  struct stat st;
  // lstat does not follow a final symbolic link, so a link at `path` is refused here, as is any
  // non-regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return identityMismatch("runtime binary must be an existing regular file");
  auto fd = fs::openRegularFile(path, fs::FinalLink::Refuse);
  if (!fd) return identityMismatch("open runtime binary: " + fd.error().text(), fd.error());
  Sha256 hasher;
  Error readErr =
      fs::copyStream(ctx, fd->get(), path, discardWriter(), [&](std::string_view chunk) { hasher.update(chunk); });
  // A close error is reported only when reading succeeded, so the first failure is the one kept.
  if (int errnum = fd->close(); errnum != 0 && !readErr) readErr = fs::pathError("close", path, errnum);
  if (readErr) return identityMismatch("hash runtime binary failed", readErr);
  if (hasher.hexDigest() != expected.SHA256) return identityMismatch("runtime binary SHA256 mismatch");

  // The binary is run for its version only after its bytes matched the expected SHA-256.
  auto version = runtimeReadBinaryVersion(ctx, path);
  if (!version) return identityMismatch("read runtime version: " + version.error().text(), version.error());
  // The expected output line, e.g. "1.4.0 commit=abc123 build-number=42", must equal the trimmed
  // output exactly.
  std::string want = expected.Version + " commit=" + expected.Commit + " build-number=" + expected.BuildNumber;
  if (trimSpace(*version) != want)
    return identityMismatch(tw::format("runtime version %q does not match %q", trimSpace(*version), want));
  return serviceBuildIdentity{expected.Version, expected.Commit, expected.BuildNumber};
}

Expected<std::string> copyVerifiedRuntimeBinary(const Context& ctx, const std::string& path, const std::string& runtimeDir,
                                                const runtimeExpectedIdentity& expected) {
  // mkdir fails if bin already exists, so each runtime directory takes one copy; the directory is
  // created with mode 0700.
  std::string binDir = fs::joinPath(runtimeDir, "bin");
  if (::mkdir(binDir.c_str(), 0700) != 0) return runtimeCopyFailed(fs::pathError("mkdir", binDir, errno));
  std::string copy = fs::joinPath(binDir, fs::baseName(path));
  auto in = fs::openRegularFile(path, fs::FinalLink::Refuse);
  if (!in) return identityMismatch("open runtime binary: " + in.error().text(), in.error());
  // O_EXCL and O_NOFOLLOW refuse an existing file or link at the copy's path, and the copy is
  // created with mode 0700.
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return runtimeCopyFailed(fs::pathError("open", copy, errno));
  Sha256 hasher;
  runtimeCopyWriter writer(out.get(), copy);
  // The digest is taken over the bytes read while copying, so the copy is checked against exactly
  // what was fed to it from the source.
  Error err = fs::copyStream(ctx, in->get(), path, writer, [&](std::string_view chunk) { hasher.update(chunk); });
  // The source is closed as soon as the copy is done.
  in->reset();
  Error closeErr;
  if (int errnum = out.close(); errnum != 0) closeErr = fs::pathError("close", copy, errnum);
  // Writing the copy is this run's own file work (a full or size-limited
  // temporary directory); only the source's bytes speak to its identity.
  if (writer.failure()) return runtimeCopyFailed(writer.failure());
  // The failures rank as follows: a write failure first, then a source read, then closing the
  // copy, then the digest; only the read and the digest count as identity mismatches.
  if (err) return identityMismatch("hash runtime binary failed", err);
  if (closeErr) return runtimeCopyFailed(closeErr);
  if (hasher.hexDigest() != expected.SHA256) return identityMismatch("runtime binary SHA256 mismatch");
  return copy;
}

Error validateRuntimeCapabilities(const serviceCapabilitySet& actual, const runtimeExpectedIdentity& expected,
                                  const std::vector<std::string>& required) {
  // The running service must report schema 1 and the same version, commit and build number as the
  // verified identity.
  if (actual.SchemaVersion != 1 || actual.Service.Version != expected.Version ||
      actual.Service.Commit != expected.Commit || actual.Service.BuildNumber != expected.BuildNumber)
    return identityMismatch("running Tarnwick identity does not match the verified binary");
  // Required capabilities are the identity file's list plus the --require-capability values,
  // deduplicated; missing ones are listed sorted, so identity "a" and flag "b" against a service
  // listing only "a" reports "b".
  std::vector<std::string> wanted = expected.RequiredCapabilities;
  wanted.insert(wanted.end(), required.begin(), required.end());
  std::set<std::string> listed(actual.Capabilities.begin(), actual.Capabilities.end());
  std::vector<std::string> missing;
  for (const std::string& name : uniqueRuntimeStrings(wanted)) {
    if (!listed.count(name)) missing.push_back(name);
  }
  if (!missing.empty())
    return cliError(errorcode::scoopCapabilityMissing, "temporary Tarnwick lacks capabilities: " + join(missing, ", "));
  return Error();
}

Error runRuntimeCommand(const Context& ctx, const std::vector<std::string>& args, bool jsonOutput) {
  // Only the exec subcommand exists, and its arguments are the words after "exec".
  if (args.empty() || args.front() != "exec")
    return invalidRuntimeArgument("usage: tw-cli runtime exec [options] -- COMMAND...");
  auto opts = parseRuntimeExecOptions(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!opts) return opts.error();

  // The command's context is cancelled by an interrupt (platform/signals.h);
  // the child is run so that the interrupt cancels it too.
  Expected<runtimeExecReceipt> receipt = executeControlledRuntime(ctx, *opts, jsonOutput);
  if (!receipt) return receipt.error();
  // In text mode nothing is printed here; in JSON mode the receipt is written indented, with HTML
  // escaping and a final newline.
  if (!jsonOutput) return Error();
  return cliOutput->write(json::encode(receipt->toJSON(), {.indent = true, .escapeHTML = true, .trailingNewline = true}));
}

}  // namespace tw
