// CUtf8String: which operations carry NUL bytes and which stop at the first,
// and that bytes are never validated.
#include "UTF8String.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace std::string_literals;

// 61 62 00 63 64
const std::string kWithNul = "ab\0cd"s;
// The array holds six bytes with its terminator, but a reader that takes it as const char* sees
// just "ab".
const char kTextWithNul[] = "ab\0cd";

struct BytesCase {
  const char* name;
  // Builds a string and gives its bytes. The bytes, not the object, are
  // handed out: returning the object could go through the copy constructor,
  // which stops at a NUL.
  std::function<std::string()> bytes;
  // Expected values with a NUL inside need the s suffix, since a plain literal would be cut at the
  // NUL while the string is built.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct.
void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class Utf8StringBytes : public ::testing::TestWithParam<BytesCase> {};

// The string is built inside the test body, so a failure in building it belongs to its own case.
TEST_P(Utf8StringBytes, HoldsTheExpectedBytes) {
  EXPECT_EQ(GetParam().bytes(), GetParam().expected);
}

// The argument type picks the constructor: text ends at its NUL, a std::string keeps it, and a
// single zero byte gives an empty string. The casts and uint32_t{100} make that choice explicit.
const BytesCase kConstruction[] = {
    {"Default", [] { return CUtf8String().m_str; }, ""},
    {"NullPointer", [] { return CUtf8String(static_cast<const char*>(nullptr)).m_str; }, ""},
    {"Text", [] { return CUtf8String("/opt/app").m_str; }, "/opt/app"},
    {"TextStopsAtNul", [] { return CUtf8String(static_cast<const char*>(kTextWithNul)).m_str; },
     "ab"},
    {"ByteStringKeepsNul", [] { return CUtf8String("a\0b"s).m_str; }, "a\0b"s},
    {"ByteNul", [] { return CUtf8String('\0').m_str; }, ""},
    {"Byte41", [] { return CUtf8String('\x41').m_str; }, "A"},
    {"ByteFF", [] { return CUtf8String('\xFF').m_str; }, "\xFF"},
    {"Count", [] { return CUtf8String(uint32_t{100}).m_str; }, ""},
    {"CopyStopsAtNul",
     [] {
       const CUtf8String source(kWithNul);
       // The source holds all five bytes, and the copy constructor is what cuts them to "ab".
       const CUtf8String copy(source);
       return copy.m_str;
     },
     "ab"},
    {"CopyKeepsInvalidUtf8",
     [] {
       // There is no NUL in these bytes, so the copy must be complete: invalid UTF-8 does not end
       // it.
       const CUtf8String source("\xFF\xFE\xC0"s);
       const CUtf8String copy(source);
       return copy.m_str;
     },
     "\xFF\xFE\xC0"},
    {"ViewStopsAtNul",
     [] {
       const CUtf8String source(kWithNul);
       // c_str() hands out a bare pointer, and the std::string built from it stops at the NUL
       // although the source still has its bytes.
       return std::string(source.c_str());
     },
     "ab"},
};
// GoogleTest accepts letters, digits and underscores in these names and wants them unique, so the
// case names have no spaces.
INSTANTIATE_TEST_SUITE_P(Construction, Utf8StringBytes, ::testing::ValuesIn(kConstruction),
                         [](const auto& info) { return std::string(info.param.name); });

const BytesCase kAppendAndAssign[] = {
    {"AssignmentKeepsNul",
     [] {
       const CUtf8String source(kWithNul);
       CUtf8String target("old text");
       // Assigned in a statement of its own: CUtf8String target = source would call the copy
       // constructor and lose "cd".
       target = source;
       return target.m_str;
     },
     kWithNul},
    {"AppendStringKeepsNul",
     [] {
       const CUtf8String source(kWithNul);
       CUtf8String target;
       target += source;
       return target.m_str;
     },
     kWithNul},
    {"AppendByteStringKeepsNul",
     [] {
       CUtf8String target("x");
       target += kWithNul;
       return target.m_str;
     },
     "x" + kWithNul},
    {"AppendTextStopsAtNul",
     [] {
       CUtf8String target("x");
       target += static_cast<const char*>(kTextWithNul);
       return target.m_str;
     },
     "xab"},
    {"AppendByteNulAddsNothing",
     [] {
       CUtf8String target(kWithNul);
       // A zero byte is ignored rather than stored, so the length stays 5 and does not become 6.
       target += '\0';
       return target.m_str;
     },
     kWithNul},
    {"AppendSlashAddsOneByte",
     [] {
       CUtf8String target("x");
       target += '/';
       return target.m_str;
     },
     "x/"},
    {"AppendKeepsInvalidUtf8",
     [] {
       CUtf8String target("\xFF");
       // The appends go through the byte, text and CUtf8String overloads in turn, and none of them
       // may reject or change a byte.
       target += '\xFF';
       target += "\xFE\x80";
       target += CUtf8String("\xC0\0\xC1"s);
       return target.m_str;
     },
     "\xFF\xFF\xFE\x80\xC0\0\xC1"s},
    {"AppendChain",
     [] {
       CUtf8String folder("/opt/app");
       (folder += '/') += "libsarnwick.so";
       return folder.m_str;
     },
     "/opt/app/libsarnwick.so"},
    {"SelfAppendDoubles",
     [] {
       CUtf8String text("ab");
       // Source and target are one object, so the append must not read its source while the text
       // grows under it.
       text += text;
       return text.m_str;
     },
     "abab"},
    {"SelfAppendKeepsNul",
     [] {
       CUtf8String text(kWithNul);
       text += text;
       return text.m_str;
     },
     kWithNul + kWithNul},
    {"SelfAppendChained",
     [] {
       // Both operands name the same object. The first append gives "abab", and the second doubles
       // that to eight bytes instead of adding the first "ab" again.
       CUtf8String text("ab");
       (text += text) += text;
       return text.m_str;
     },
     "abababab"},
};
INSTANTIATE_TEST_SUITE_P(AppendAndAssign, Utf8StringBytes, ::testing::ValuesIn(kAppendAndAssign),
                         [](const auto& info) { return std::string(info.param.name); });

// The operators give a new string and leave the left operand as it was.
const BytesCase kConcatenation[] = {
    {"ByteThenText",
     [] {
       const CUtf8String folder("/opt/app");
       const CUtf8String path = folder + '/' + "libsarnwick.so";
       return path.m_str;
     },
     "/opt/app/libsarnwick.so"},
    {"ByteNulAddsNothing",
     [] {
       const CUtf8String path = CUtf8String("ab") + '\0';
       return path.m_str;
     },
     "ab"},
    // The left operand is copied with the copy constructor.
    {"LeftOperandCopiedToItsNul",
     [] {
       const CUtf8String left(kWithNul);
       // The copy of left ends at "ab" and the new byte follows directly, giving "abx". Code that
       // must keep a NUL has to use += instead.
       const CUtf8String withByte = left + 'x';
       const CUtf8String withText = left + "yz";
       return withByte.m_str + "|" + withText.m_str;
     },
     "abx|abyz"},
    {"InvalidUtf8",
     [] {
       const CUtf8String left("\xFF");
       const CUtf8String path = left + '\xFE' + "\xC0";
       return path.m_str;
     },
     "\xFF\xFE\xC0"},
};
INSTANTIATE_TEST_SUITE_P(Concatenation, Utf8StringBytes, ::testing::ValuesIn(kConcatenation),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8String, CountConstructorReservesWithoutWriting) {
  const CUtf8String text(uint32_t{100});
  EXPECT_EQ(text.length(), 0u);
  EXPECT_TRUE(text.empty());
  // The library may reserve more than was asked for, so just the lower bound is checked.
  EXPECT_GE(text.m_str.capacity(), 100u);
}

TEST(Utf8String, LengthCountsEveryByte) {
  EXPECT_EQ(CUtf8String(kWithNul).length(), 5u);
  // A std::string with one NUL byte has length 1, while the byte constructor below drops the same
  // zero.
  EXPECT_FALSE(CUtf8String("\0"s).empty());
  EXPECT_TRUE(CUtf8String('\0').empty());
  EXPECT_EQ(CUtf8String('\xFF').length(), 1u);
}

TEST(Utf8String, EveryAppendReturnsTheStringItself) {
  CUtf8String text("a");
  const CUtf8String other("b");
  // A returned copy would hold the same text but have another address, and a chained append would
  // then change the copy instead of the string.
  EXPECT_EQ(&(text += other), &text);
  EXPECT_EQ(&(text += "c"s), &text);
  EXPECT_EQ(&(text += "d"), &text);
  EXPECT_EQ(&(text += 'e'), &text);
  EXPECT_EQ(&(text += '\0'), &text);
  // Four of the five appends left a byte, and the zero byte left none.
  EXPECT_EQ(text.m_str, "abcde");
}

}  // namespace
