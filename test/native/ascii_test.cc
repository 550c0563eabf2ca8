// The ASCII scan, whose four 16-byte lanes a step must each be looked at:
// one two-byte UTF-8 character at the start of each lane, at the end of a
// step and at the end of the text, over texts that end on a step, in the
// byte-wise tail, and far beyond the first step.
#include <gtest/gtest.h>

#include <string>

#include "core/ResultText.h"

namespace {

constexpr size_t kLengths[] = {64, 127, 4096, 200 * 1024};
// -1: the last two bytes of the text.
constexpr long kOffsets[] = {0, 16, 32, 48, 62, -1};

TEST(AsciiScan, AllAsciiTextsAreAscii) {
  for (const size_t length : kLengths) {
    // Every value below 0x80, the highest among them.
    std::string text(length, '\x7f');
    for (size_t i = 0; i < length; i += 3) text[i] = static_cast<char>('!' + i % 90);
    EXPECT_TRUE(isAsciiText(text.data(), text.size())) << length << " bytes";
  }
}

TEST(AsciiScan, OneTwoByteCharacterAnywhereIsSeen) {
  for (const size_t length : kLengths) {
    for (const long offset : kOffsets) {
      const size_t at = offset < 0 ? length - 2 : static_cast<size_t>(offset);
      std::string text(length, 'a');
      text.replace(at, 2, "\xc3\xa9");  // U+00E9
      EXPECT_FALSE(isAsciiText(text.data(), text.size()))
          << "character at byte " << at << " of " << length;
    }
  }
}

}  // namespace
