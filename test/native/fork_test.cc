// The one check for a forked child: false in the process that made the
// owner record, true in a child and in a child's child, and false again for
// a record the child makes itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/ForkCheck.h"

namespace {

// The exit code of a forked child that runs `body`.
int ExitCodeOfChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ForkCheck, TrueInAForkedChildAndItsChildFalseWhereTheRecordWasMade) {
  const ProcessOwner owner;
  const auto childSaysForked = [&owner] { return owner.inForkedChild() ? 0 : 1; };
  EXPECT_EQ(ExitCodeOfChild(childSaysForked), 0);
  EXPECT_EQ(ExitCodeOfChild([&] {
              if (!owner.inForkedChild()) return 1;
              return ExitCodeOfChild(childSaysForked) == 0 ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(owner.inForkedChild());
  // A record made in the child is the child's own.
  EXPECT_EQ(ExitCodeOfChild([] { return ProcessOwner().inForkedChild() ? 1 : 0; }), 0);
}

}  // namespace
