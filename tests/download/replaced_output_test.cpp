// A file that a download replaces, as the built tw-cli meets it: the new
// file keeps who may use the old one (owner, group, permission bits, access
// control list, other extended attributes), or gets narrower bits where
// something cannot be carried, never wider; a folder that takes no new
// file says so; and a failed allocation while the temporary file is made
// leaves none behind. Some rows run tw-cli as another user (uid 65534),
// which needs root, as CI has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "download_support.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/other_user.h"
#include "support/sanitizers.h"
#include "test_server.h"

namespace tw::test {
namespace {

constexpr uid_t nobodyUser = otherUserID;  // uid and gid 65534
constexpr gid_t daemonGroup = 1;
constexpr uid_t daemonUser = 1;

// An entry of an access control list, as system.posix_acl_access holds it.
struct aclRow {
  std::uint16_t tag, perm;
  std::uint32_t id = 0xffffffff;
};
enum : std::uint16_t { aclOwner = 0x01, aclUser = 0x02, aclGroupOwner = 0x04, aclGroup = 0x08, aclMask = 0x10, aclOther = 0x20 };

std::string aclValueOf(const std::vector<aclRow>& rows) {
  std::string v;
  auto put = [&v](std::uint32_t n, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>(n >> (8 * i) & 0xff));
  };
  put(2, 4);
  for (const aclRow& r : rows) {
    put(r.tag, 2);
    put(r.perm, 2);
    put(r.id, 4);
  }
  return v;
}

std::optional<std::string> attributeAt(const std::string& path, const char* name) {
  char buf[4096];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A user and the one group it is in.
struct who {
  uid_t uid;
  gid_t gid;
};

// `command` run as `user` (setpriv, no supplementary groups), or as this
// process when none is given, in `dir`.
ProcessRun runAs(std::optional<who> user, const std::string& dir, std::vector<std::string> command) {
  proc::Command cmd;
  if (user) {
    command.insert(command.begin(), {"--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                                     "--clear-groups"});
    cmd.name = "/usr/bin/setpriv";
  } else {
    cmd.name = command.front();
    command.erase(command.begin());
  }
  cmd.args = std::move(command);
  cmd.dir = dir;
  cmd.input = proc::Command::Input::Null;
  return runCaptured(std::move(cmd));
}

bool canRead(who user, const std::string& path) { return runAs(user, "/", {"/bin/cat", path}).exitCode == 0; }
bool canWrite(who user, const std::string& path) {
  return runAs(user, "/", {"/bin/sh", "-c", "exec 3>>\"$0\"", path}).exitCode == 0;
}

// One folder per row, writable by everyone (so another user may replace
// what is in it), in a folder everyone may pass through.
std::string rowFolder(const fs::TempDir& dir, int row, mode_t mode, gid_t group = 0) {
  const std::string folder = dir.path() + "/row" + std::to_string(row);
  EXPECT_FALSE(fs::mkdirAll(folder, 0755));
  EXPECT_EQ(::chown(folder.c_str(), 0, group), 0);
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
  return folder;
}

// What the file that replaces an output keeps, by what the old one had and
// who replaces it. Where the owner, group or list cannot be carried (tw-cli
// runs as uid 65534, who may not give a file to group 0), everyone but the
// owner gets only what all of them could do before.
TEST(ReplacedOutput, KeepsWhoMayUseIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rows set owners and act as another user";
  const std::string body = "the new body\n";
  TestServer origin;
  origin.route("/f", serveBody(body));
  auto dir = privateDir();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const who nobody{nobodyUser, nobodyUser}, daemon{daemonUser, daemonGroup};
  const who binInDaemon{2, daemonGroup}, binInRoot{2, 0};  // uid 2 (bin) with one group
  const std::vector<aclRow> nobodyDenied = {
      {aclOwner, 6}, {aclUser, 0, nobodyUser}, {aclGroupOwner, 4}, {aclMask, 4}, {aclOther, 4}};
  const std::vector<aclRow> daemonWrites = {
      {aclOwner, 6}, {aclUser, 6, daemonUser}, {aclGroupOwner, 4}, {aclMask, 6}, {aclOther, 0}};
  struct Case {
    const char* name;
    std::optional<who> runAs;  // tw-cli's user; none: root
    mode_t folderMode;
    gid_t folderGroup;
    std::optional<std::vector<aclRow>> folderDefault;  // the folder's default list
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::vector<aclRow> acl;  // none when empty
    bool attributes;          // user.note (and trusted.note for root)
    // Afterwards:
    uid_t uidAfter;
    gid_t gidAfter;
    mode_t modeAfter;
    bool aclKept;  // the same list, byte for byte; else none, or one that gives no more than modeAfter
    std::vector<who> mayNotRead, mayNotWrite;
    // A redirection the shell gives tw-cli, and the output named: a file
    // handed over as a descriptor is written in place, so it stays itself.
    std::string redirect = "";
    std::string output = "out";
  } cases[] = {
      {"a list that denies a user", std::nullopt, 0777, 0, std::nullopt, 0, 0, 0644, nobodyDenied, false, 0, 0, 0644,
       true, {nobody}, {}},
      // The mode shows the mask (rw) as the group's bits; the group itself has r.
      {"a named user's rw over the group's r", std::nullopt, 0777, 0, std::nullopt, 0, daemonGroup, 0640,
       daemonWrites, false, 0, daemonGroup, 0660, true, {nobody}, {nobody, binInDaemon}},
      {"another group and attributes", std::nullopt, 0777, 0, std::nullopt, 0, daemonGroup, 0640, {}, true, 0,
       daemonGroup, 0640, false, {nobody}, {binInDaemon}},
      {"another user's private file", std::nullopt, 0777, 0, std::nullopt, nobodyUser, nobodyUser, 0600, {}, false,
       nobodyUser, nobodyUser, 0600, false, {}, {}},
      {"group 0 in a set-group-ID folder", std::nullopt, 02777, daemonGroup, std::nullopt, 0, 0, 0640, {}, false, 0, 0,
       0640, false, {binInDaemon}, {}},
      {"a file without a list in a folder with a default list", std::nullopt, 0777, 0,
       std::vector<aclRow>{{aclOwner, 7}, {aclUser, 7, nobodyUser}, {aclGroupOwner, 5}, {aclMask, 7}, {aclOther, 5}},
       0, 0, 0640, {}, false, 0, 0, 0640, false, {nobody}, {nobody}},
      // As uid 65534, who is in no group but its own: it may not give a
      // file to group 0.
      {"group 0 in a set-group-ID folder, replaced by its owner", nobody, 02777, daemonGroup, std::nullopt, nobodyUser,
       0, 0640, {}, true, nobodyUser, daemonGroup, 0600, false, {binInDaemon}, {}},
      {"a named user's rw, the group not carried", nobody, 0777, 0, std::nullopt, nobodyUser, 0, 0640, daemonWrites,
       false, nobodyUser, nobodyUser, 0600, false, {daemon}, {daemon}},
      {"a group denied what others may, the group not carried", nobody, 0777, 0, std::nullopt, nobodyUser, 0, 0604, {},
       false, nobodyUser, nobodyUser, 0600, false, {binInRoot}, {}},
      {"root's file, replaced by another user", nobody, 0777, 0, std::nullopt, 0, 0, 0646, {}, false, nobodyUser,
       nobodyUser, 0644, false, {}, {daemon}},
      {"a file handed over as a descriptor", std::nullopt, 0777, 0, std::nullopt, 0, daemonGroup, 0640, daemonWrites,
       true, 0, daemonGroup, 0660, true, {nobody}, {nobody, binInDaemon}, "3>out", "/dev/fd/3"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = rowFolder(dir, ++row, c.folderMode, c.folderGroup);
    if (c.folderDefault) {
      const std::string value = aclValueOf(*c.folderDefault);
      ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", value.data(), value.size(), 0), 0);
    }
    const std::string out = folder + "/out";
    ASSERT_FALSE(fs::writeFile(out, "the old bytes\n"));
    ASSERT_EQ(::removexattr(out.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA, true);
    ASSERT_EQ(::chown(out.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    const std::string acl = aclValueOf(c.acl);
    if (!c.acl.empty()) {
      ASSERT_EQ(::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    }
    if (c.attributes) {
      ASSERT_EQ(::setxattr(out.c_str(), "user.note", "kept", 4, 0), 0);
      ASSERT_EQ(::setxattr(out.c_str(), "trusted.note", "root's", 6, 0), 0);
    }
    struct stat before;
    ASSERT_EQ(::stat(out.c_str(), &before), 0);

    std::vector<std::string> command = {TW_CLI_BINARY, "download", "--mode=direct", "--progress=none", "-O", c.output,
                                        origin.url("/f")};
    if (!c.redirect.empty()) command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirect});
    ProcessRun run = runAs(c.runAs, folder, command);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFileOr(out), body);
    struct stat after;
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    if (c.redirect.empty()) {
      EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";
    }
    EXPECT_EQ(after.st_uid, c.uidAfter);
    EXPECT_EQ(after.st_gid, c.gidAfter);
    EXPECT_EQ(after.st_mode & 07777, c.modeAfter);
    std::optional<std::string> aclAfter = attributeAt(out, "system.posix_acl_access");
    if (c.aclKept) {
      EXPECT_EQ(aclAfter, std::optional<std::string>(acl));
    } else if (c.acl.empty()) {
      EXPECT_EQ(aclAfter, std::nullopt) << "a list the old file did not have";
    }
    if (c.attributes) {
      EXPECT_EQ(attributeAt(out, "user.note"), std::optional<std::string>("kept"));
      // Only root may set (and list) trusted attributes.
      EXPECT_EQ(attributeAt(out, "trusted.note"),
                c.runAs ? std::nullopt : std::optional<std::string>("root's"));
    }
    for (who user : c.mayNotRead) EXPECT_FALSE(canRead(user, out)) << "uid " << user.uid << " reads it now";
    for (who user : c.mayNotWrite) EXPECT_FALSE(canWrite(user, out)) << "uid " << user.uid << " writes it now";
    EXPECT_EQ(synLeftovers(folder), std::vector<std::string>{});
  }
}

// A new file a download needs beside its output may be refused though the
// output itself is writable: the refusal names the folder and the output,
// and the output stays as it was, fetched from nowhere.
TEST(ReplacedOutput, AFolderThatTakesNoNewFileSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the output belongs to another user in a folder of root's";
  TestServer origin;
  origin.route("/f", serveBody("the new body\n"));
  auto dir = privateDir();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string closed = dir.path() + "/closed";
  ASSERT_FALSE(fs::mkdirAll(closed, 0755));
  const std::string out = closed + "/out";
  ASSERT_FALSE(fs::writeFile(out, "the old bytes\n"));
  ASSERT_EQ(::chown(out.c_str(), nobodyUser, nobodyUser), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  struct Case {
    std::string output, folderShown;
  } cases[] = {{"closed/out", "closed/"}, {out, closed + "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ProcessRun run = runAs(who{nobodyUser, nobodyUser}, dir.path(),
                           {TW_CLI_BINARY, "download", "--mode=direct", "--progress=none", "-O", c.output,
                            origin.url("/f")});
    EXPECT_EQ(run.exitCode, 40);
    EXPECT_EQ(run.err, format("download failed: cannot create a temporary file in %s beside %s: permission denied\n",
                              c.folderShown, c.output));
    EXPECT_EQ(readFileOr(out), "the old bytes\n");
  }
  EXPECT_EQ(origin.hits("/f"), 0);
}

// One failed allocation anywhere around the making of the temporary file
// (reading the access of the file it replaces, making it, giving it that
// access, the writer over it) ends the run cleanly: no abort, no temporary
// file left, and the output either as it was or whole and new. The
// fixture marks the allocation count at the file's creation; the sweep
// covers every allocation from well before it to well after.
TEST(ReplacedOutput, AFailedAllocationWhileTheTemporaryFileIsMadeLeavesNone) {
  if (underAddressSanitizer) GTEST_SKIP() << "the failing allocator cannot be loaded under AddressSanitizer";
  const std::string body = testBytes(50000, 31);
  TestServer origin;
  origin.route("/f", serveBody(body));
  auto dir = privateDir();
  const std::string out = dir.path() + "/out.bin", mark = dir.path() + "/mark";
  const std::string old = "the old bytes\n";
  auto prepare = [&] {
    ASSERT_FALSE(fs::writeFile(out, old));
    ASSERT_EQ(::setxattr(out.c_str(), "user.note", "kept", 4, 0), 0);
  };
  auto run = [&](const std::vector<std::string>& env) {
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = {"download", "--mode=direct", "--progress=none", "--retry=0", "-O", out, origin.url("/f")};
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LD_PRELOAD=" TW_FAIL_ALLOCATION_LIBRARY};
    environment.insert(environment.end(), env.begin(), env.end());
    cmd.env = std::move(environment);
    cmd.input = proc::Command::Input::Null;
    return runCaptured(std::move(cmd));
  };
  prepare();
  ProcessRun marked = run({"TW_ALLOCATION_MARK_SUFFIX=.syn", "TW_ALLOCATION_MARK=" + mark});
  ASSERT_EQ(marked.exitCode, 0) << marked.err;
  auto text = readFile(mark);
  ASSERT_TRUE(text) << "the temporary file was never made";
  const long at = std::atol(text->c_str());
  ASSERT_GT(at, 0);
  for (long fail = std::max(1L, at - 80); fail <= at + 40; ++fail) {
    SCOPED_TRACE(format("allocation %d (the file is made after %d)", fail, at));
    prepare();
    ProcessRun r = run({format("TW_FAIL_ALLOCATION=%d", fail)});
    ASSERT_GE(r.exitCode, 0) << "no end within its time: " << r.err;
    ASSERT_LT(r.exitCode, 128) << r.err;
    ASSERT_FALSE(contains(r.err, "terminate called")) << r.err;
    ASSERT_EQ(synLeftovers(dir.path()), std::vector<std::string>{}) << r.err;
    // A failure after the rename (the result's own allocations) leaves
    // the new output whole.
    const std::string now = readFileOr(out);
    ASSERT_TRUE(now == body || (r.exitCode != 0 && now == old)) << r.exitCode << " " << r.err << now.size();
  }
}

}  // namespace
}  // namespace tw::test
