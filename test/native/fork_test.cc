// The one check for a forked child: false in the process that loaded the
// code, true in a child and in a child's child. The child is checked first,
// before this process has asked, so a pid taken at the first call (not at
// load) would show.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ForkCheck.h"

namespace {

// The exit code of a forked child that runs `body`.
int ExitCodeOfChild(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int ChildSaysForked() { return inForkedChild() ? 0 : 1; }

int GrandchildSaysForked() {
  if (!inForkedChild()) return 1;
  return ExitCodeOfChild(ChildSaysForked) == 0 ? 0 : 2;
}

TEST(ForkCheck, TrueInAForkedChildAndItsChildFalseHere) {
  EXPECT_EQ(ExitCodeOfChild(ChildSaysForked), 0);
  EXPECT_EQ(ExitCodeOfChild(GrandchildSaysForked), 0);
  EXPECT_FALSE(inForkedChild());
  // Asked here first, a child still knows it was forked.
  EXPECT_EQ(ExitCodeOfChild(ChildSaysForked), 0);
}

}  // namespace
