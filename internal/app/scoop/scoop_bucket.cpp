/*
 * Updates one Scoop bucket with git pull --ff-only after checking, in order, the usage, the
 * bucket's .git directory under the configured Scoop root, and a supported Git version.
 * chooseBucketRoute turns the user's policy into a route. "none" goes straight to origin, while
 * "auto" and "required" ask whether the service's Git route is ready and which gateway port to
 * use, and "auto" falls back to origin on either failure. buildScoopBucketUpdateCommand then gets
 * command policy "required" for the admin proxy route or "none" for origin, and runScoopBucketGit
 * runs the result.
 */
#include "app/scoop/scoop_bucket.h"

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "app/scoop/scoop_contract.h"
#include "app/scoop/scoop_doctor.h"
#include "app/scoop/scoop_documents.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/tools/adapters/git_command.h"
#include "app/tools/tool_gateway.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/strings.h"

#include <cstdlib>
#include <filesystem>

namespace tw {

// Looks up packageToolRunner on every call, so whichever runner is in place at run time is used.
std::function<Error(const Context&, const toolCommand&)> runScoopBucketGit = [](const Context& ctx,
                                                                               const toolCommand& command) {
  return packageToolRunner->Run(ctx, command);
};

namespace {

const std::string bucketUsage = "usage: tw-cli scoop bucket update [--policy required|auto|none] BUCKET";
const std::vector<std::string> bucketHelpCommand = {"tw-cli", "help", "scoop", "bucket", "update"};
// The one capability the service must report before its Git route is chosen.
const std::string gitRouteCapability = "route.git-github.v1";

Error usageFailure() { return cliError(errorcode::invalidArgument, bucketUsage, Error(), bucketHelpCommand); }

// The ".git" entry, links followed, must be a directory.
Error requireGitWorkingTree(const std::string& bucket, const std::string& bucketDir) {
  // std::filesystem::status follows links, so a .git that links to a directory is accepted. A
  // missing entry, a plain file and a stat error all end in the same advice, with the stat error
  // attached only when there was one.
  std::error_code ec;
  auto status = std::filesystem::status(fs::joinPath(bucketDir, ".git"), ec);
  Error cause;
  if (ec) cause = errorf("stat %s: %s", fs::joinPath(bucketDir, ".git"), ec.message());
  if (!ec && status.type() == std::filesystem::file_type::directory) return Error();
  return cliErrorWithAdvice(errorcode::scoopBucketGitRequired,
                            format("bucket %q is not Git-backed; install Git and re-add the bucket before accelerated update",
                                   bucket),
                            cause, {"scoop", "bucket", "rm", bucket},
                            "re-add the bucket from its verified upstream after Git is installed");
}

struct bucketRoute {
  std::string selected;  // "admin_proxy" or "origin"
  std::string port;
};

Expected<bucketRoute> chooseBucketRoute(const Context& ctx, const std::string& policy) {
  // "none" never contacts the service.
  if (policy == "none") return bucketRoute{"origin", ""};
  // A readiness failure fails "required" but downgrades "auto" to origin; a missing gateway port
  // below is handled the same way.
  if (Error err = ensureScoopAccelerationReady(ctx, {gitRouteCapability})) {
    if (policy == "required")
      return cliError(errorcode::scoopAccelerationRequired, "Tarnwick Git route is required for bucket update: " + err.text(),
                      err);
    return bucketRoute{"origin", ""};
  }
  auto port = scoopGatewayPort();
  if (!port) {
    if (policy == "required") return port.error();
    return bucketRoute{"origin", ""};
  }
  // Both probes passed, so the port travels with the admin proxy route.
  return bucketRoute{"admin_proxy", *port};
}

}  // namespace

Expected<toolCommand> buildScoopBucketUpdateCommand(const std::string& bucketRoot, const std::string& policy,
                                                    const std::string& port) {
  toolCommand command;
  command.Name = "git";
  if (policy == "required") {
    if (port.empty())
      return cliError(errorcode::scoopAccelerationRequired, "accelerated bucket update has no gateway port");
    std::string mirrorBase = "https://" + std::string(githubGatewayHost) + ":" + port + "/";
    std::string githubBase = std::string(publicGitHubOrigin) + "/";
    command.Args = {"-c", "url." + mirrorBase + ".insteadOf=" + githubBase, "-c", "http.proxy="};
  } else if (policy != "none") {
    return scoopContractFailure(errorcode::scoopContractInvalid, "bucket update policy is invalid");
  }
  command.Args.insert(command.Args.end(), {"-C", bucketRoot, "pull", "--ff-only"});
  return command;
}

Error runScoopBucketCommand(const Context& ctx, const std::vector<std::string>& args, bool jsonOutput) {
  // "update" is the only subcommand.
  if (args.empty() || args[0] != "update") return usageFailure();

  FlagSet fs("scoop bucket update");
  fs.setOutput(&discardWriter());
  std::string policy;
  bool jsonFlag = false;
  // --json is parsed so the word may appear, but the caller's jsonOutput decides the output.
  fs.stringVar(&policy, "policy", "auto", "acceleration policy: required, auto, none");
  fs.boolVar(&jsonFlag, "json", false, "print machine-readable receipt");
  if (Error err = fs.parse(std::vector<std::string>(args.begin() + 1, args.end())))
    return cliError(errorcode::invalidArgument, err.text(), err, bucketHelpCommand);
  // Exactly one positional name is allowed, and it must match the bucket-name pattern before it is
  // used in a path.
  if (fs.args().size() != 1 || !fullMatch(scoopBucketNamePattern(), fs.args()[0])) return usageFailure();
  if (policy != "required" && policy != "auto" && policy != "none") return usageFailure();
  const std::string bucket = fs.args()[0];

  auto root = configuredScoopRoot();
  if (!root) return root.error();
  // The bucket directory is <Scoop root>/buckets/<name>.
  const std::string bucketDir = fs::joinPath(fs::joinPath(*root, "buckets"), bucket);
  if (Error err = requireGitWorkingTree(bucket, bucketDir)) return err;

  // Git's version is checked before any route probe, so a missing or old Git fails without
  // contacting the service.
  if (Error err = ensureSupportedGitVersion(ctx))
    return cliErrorWithAdvice(errorcode::scoopBucketGitRequired, err.text(), err, {},
                              "install Git >= 2.37.0 and retry the bucket update");

  auto route = chooseBucketRoute(ctx, policy);
  if (!route) return route.error();
  // The route maps back to a command policy: admin_proxy builds the rewriting command, origin the
  // plain one.
  auto command =
      buildScoopBucketUpdateCommand(bucketDir, route->selected == "admin_proxy" ? "required" : "none", route->port);
  if (!command) return command.error();
  // Git's failure is wrapped with the native-failure code.
  if (Error err = runScoopBucketGit(ctx, *command))
    return scoopContractFailure(errorcode::scoopNativeFailed, "Git-backed bucket update failed: %v", err);

  if (!jsonOutput) return Error();
  // The receipt keeps the requested policy beside the route actually taken, for example policy
  // "auto" with selected "origin" after a fallback.
  scoopBucketUpdateReceipt receipt;
  receipt.Bucket = bucket;
  receipt.AccelerationPolicy = policy;
  receipt.Selected = route->selected;
  return cliOutput->write(encodeScoopDocument(receipt));
}

}  // namespace tw
