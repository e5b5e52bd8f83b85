// The standard descriptors at start: each closed one is opened on
// /dev/null, an open one is left as it is, the next descriptor made takes a
// number above them, and the record of what was open names the caller's. Each case runs in a child process of its own,
// which closes the given standard descriptors first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/standard_descriptors.h"

namespace tw {
namespace {

bool isDevNull(int fd) {
  struct stat got, null;
  return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
         got.st_rdev == null.st_rdev;
}

bool isPipe(int fd) {
  struct stat got;
  return ::fstat(fd, &got) == 0 && S_ISFIFO(got.st_mode);
}

// In a child whose standard descriptors are a pipe's read end, except the
// closed ones: 0 when every check held, else the number of the first that
// failed.
int inChildWithClosed(const std::set<int>& closed) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(9);
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed.count(fd)) ::close(fd);
      else ::dup2(fds[0], fd);
    }
    if (::dup2(fds[1], 7) != 7) ::_exit(9);  // one handed over above the standard three
    ::close(fds[0]);
    ::close(fds[1]);
    if (openClosedStandardDescriptors()) ::_exit(10);
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed.count(fd) ? !isDevNull(fd) : !isPipe(fd)) ::_exit(11 + fd);
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) ::_exit(14);  // children inherit them
    }
    char c;
    if (closed.count(0) && ::read(0, &c, 1) != 0) ::_exit(15);  // reads as the end at once
    if (::pipe(fds) != 0 || fds[0] < 3 || fds[1] < 3) ::_exit(16);
    // What was open is recorded: the /dev/null in place of a closed one is
    // no descriptor the caller handed over, nor is one made since.
    for (int fd = 0; fd <= 2; ++fd)
      if (openAtStart(fd) == (closed.count(fd) != 0)) ::_exit(17 + fd);
    if (!openAtStart(7) || openAtStart(fds[0]) || openAtStart(fds[1]) || openAtStart(8)) ::_exit(20);
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StandardDescriptors, EachClosedOneIsOpenedOnDevNullAndTheOthersAreKept) {
  const std::set<int> cases[] = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    EXPECT_EQ(inChildWithClosed(closed), 0) << "closed: " << name;
  }
}

}  // namespace
}  // namespace tw
