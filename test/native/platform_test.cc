// Error-number functions and the not-implemented trap.
#include "platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <thread>

// Checks that the last error behaves as the calling thread's errno, keeps 32 bits and is replaced
// by failing library calls, and that the trap aborts.
TEST(LastError, SetIsSeenByBothReadersOnThisThreadOnly) {
  SetLastError(5);
  int32_t other = -1;
  std::thread([&] {
    errno = 0;
    other = GetLastError();
  }).join();
  EXPECT_EQ(GetLastError(), 5);
  EXPECT_EQ(WSAGetLastError(), 5);
  EXPECT_EQ(other, 0);
}

TEST(LastError, FailingLibraryCallReplacesTheValue) {
  SetLastError(5);
  EXPECT_NE(::mkdir("/nonexistent-korvane-parent/child", 0755), 0);
  EXPECT_EQ(GetLastError(), ENOENT);
}

TEST(LastError, KeepsAll32Bits) {
  SetLastError(0xFFFFFFFEu);
  // The value exceeds the positive int32_t range; casting to unsigned compares the bits whatever
  // sign the reader gives.
  EXPECT_EQ(static_cast<uint32_t>(GetLastError()), 0xFFFFFFFEu);
}

TEST(NotImplementedYetDeathTest, AbortsWithAnAssertionReport) {
  EXPECT_DEATH(not_implemented_yet(),
               "src/platform\\.cc:[0-9]+: void not_implemented_yet\\(\\): Assertion `0' failed");
}
