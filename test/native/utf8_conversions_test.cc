// CUtf8String conversions: decoding, encoding and the locale's multibyte text.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "UTF8String.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::vector<uint32_t>;

// Building from an iterator pair keeps zero bytes, so a case such as 41 00 42 arrives as three
// bytes; a conversion from a C string would end at the first zero.
CUtf8String FromBytes(const Bytes& bytes) {
  return CUtf8String(std::string(bytes.begin(), bytes.end()));
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // Room for a space, two digits and the terminator, the longest text one byte produces.
  char part[4];
  // The unsigned type matters: a plain char holding C3 may be negative, and widened to int it
  // would print as FFFFFFC3, cut to fit the buffer.
  for (const unsigned char b : bytes) {
    std::snprintf(part, sizeof part, out.empty() ? "%02X" : " %02X", b);
    out += part;
  }
  return out;
}

std::string Hex(const Bytes& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

// Turns decoded characters into plain numbers, so they compare directly with the tables and a
// mismatch prints values instead of glyphs.
Values FromWideText(const std::wstring& wide) {
  Values out;
  for (const wchar_t w : wide) out.push_back(static_cast<uint32_t>(w));
  return out;
}

std::wstring WideText(const Values& values) {
  std::wstring out;
  for (const uint32_t v : values) out.push_back(static_cast<wchar_t>(v));
  return out;
}

// The cast keeps the value modulo 0x10000, so 0x1F600 becomes 0xF600 and 0x110000 becomes 0.
std::vector<uint16_t> Low16(const Values& values) {
  std::vector<uint16_t> out;
  for (const uint32_t v : values) out.push_back(static_cast<uint16_t>(v));
  return out;
}

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  const char* name;
  Bytes bytes;
  // Expected return value of both decoders. When it is false, values still lists what was decoded
  // before the failure: 41 E2 82 gives false and {0x41}.
  bool ok;
  Values values;  // what ToWide stores; ToUCS2 stores their low 16 bits
};

// The cases pin a lenient decoder. Overlong forms and surrogates pass, and bytes at continuation
// positions are not checked, just masked to six bits: C3 41 gives (3 << 6) | 1 = 0xC1. A byte that
// cannot start a character is skipped while at least two bytes follow it; nearer the end it makes
// decoding fail. So 80 41 42 gives 41 42, but 80 41 fails with nothing decoded.
const DecodeCase kDecodeCases[] = {
    {"empty text", {}, true, {}},
    {"ASCII", {0x41, 0x42}, true, {0x41, 0x42}},
    {"two-byte e acute", {0xC3, 0xA9}, true, {0xE9}},
    {"three-byte euro", {0xE2, 0x82, 0xAC}, true, {0x20AC}},
    {"four-byte emoji", {0xF0, 0x9F, 0x98, 0x80}, true, {0x1F600}},
    {"six-byte largest", {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, true, {0x7FFFFFFF}},
    {"two-byte smallest", {0xC2, 0x80}, true, {0x80}},
    {"two-byte largest", {0xDF, 0xBF}, true, {0x7FF}},
    {"three-byte smallest", {0xE0, 0xA0, 0x80}, true, {0x800}},
    {"three-byte largest", {0xEF, 0xBF, 0xBF}, true, {0xFFFF}},
    {"four-byte smallest", {0xF0, 0x90, 0x80, 0x80}, true, {0x10000}},
    {"four-byte largest", {0xF7, 0xBF, 0xBF, 0xBF}, true, {0x1FFFFF}},
    {"five-byte smallest", {0xF8, 0x88, 0x80, 0x80, 0x80}, true, {0x200000}},
    {"five-byte largest", {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}, true, {0x3FFFFFF}},
    {"six-byte smallest", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, true, {0x4000000}},
    {"beyond Unicode", {0xF4, 0x90, 0x80, 0x80}, true, {0x110000}},
    {"surrogate value", {0xED, 0xA0, 0x80}, true, {0xD800}},
    {"overlong two-byte NUL", {0xC0, 0x80}, true, {0}},
    {"overlong three-byte NUL", {0xE0, 0x80, 0x80}, true, {0}},
    {"overlong six-byte NUL", {0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, true, {0}},
    {"overlong A", {0xC1, 0x81}, true, {0x41}},
    {"ASCII at a continuation position", {0xC3, 0x41, 0x42}, true, {0xC1, 0x42}},
    {"NUL at a continuation position", {0xC3, 0x00}, true, {0xC0}},
    {"FF at a continuation position", {0xC3, 0xFF}, true, {0xFF}},
    {"first bytes at continuation positions", {0xE2, 0xC3, 0xA9}, true, {0x20E9}},
    {"NUL inside text", {0x41, 0x00, 0x42}, true, {0x41, 0, 0x42}},
    {"stray byte first", {0x80, 0x41, 0x42}, true, {0x41, 0x42}},
    {"stray byte third from last", {0x41, 0x42, 0x80, 0x43, 0x44}, true, {0x41, 0x42, 0x43, 0x44}},
    {"FE skipped", {0xFE, 0x41, 0x42}, true, {0x41, 0x42}},
    {"two stray bytes before a sequence", {0xFF, 0xBF, 0xC3, 0xA9}, true, {0xE9}},
    {"stray byte next-to-last", {0x41, 0x42, 0x43, 0x80, 0x44}, false, {0x41, 0x42, 0x43}},
    {"stray byte last", {0x41, 0x80}, false, {0x41}},
    {"stray byte first of two", {0x80, 0x41}, false, {}},
    {"stray byte alone", {0x80}, false, {}},
    {"FF alone", {0xFF}, false, {}},
    {"skips until among the last two", {0xFE, 0xFF, 0xFE, 0x41}, false, {}},
    {"three stray bytes", {0x80, 0x80, 0x80}, false, {}},
    {"two-byte cut off", {0xC3}, false, {}},
    {"three-byte cut off", {0x41, 0xE2, 0x82}, false, {0x41}},
    {"four-byte cut off", {0xF0, 0x9F, 0x98}, false, {}},
    {"five-byte cut off", {0xF8, 0x88, 0x80, 0x80}, false, {}},
    {"six-byte cut off", {0xFC, 0x84, 0x80, 0x80, 0x80}, false, {}},
    {"six-byte first byte last", {0x41, 0xFD}, false, {0x41}},
    {"cut off after a character", {0xC3, 0xA9, 0xE2}, false, {0xE9}},
};

TEST(Utf8Decode, TableOfCases) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.bytes));
    const CUtf8String text = FromBytes(c.bytes);

    // The old content must be gone after the call, on failure too; otherwise it would show up in
    // the comparison with values.
    std::wstring wide = L"left over";
    EXPECT_EQ(text.ToWide(wide), c.ok);
    EXPECT_EQ(FromWideText(wide), c.values);

    std::vector<uint16_t> units = {0x1111, 0x2222};
    EXPECT_EQ(text.ToUCS2(units), c.ok);
    EXPECT_EQ(units, Low16(c.values));

    // The form that returns the string has no way to report failure, so it gives an empty string
    // and drops the characters decoded so far, unlike the form with an output parameter.
    EXPECT_EQ(text.ToWide(), c.ok ? WideText(c.values) : std::wstring());
  }
}

// Characters above 0xFFFF are neither rejected nor split in two: each gives exactly one unit, and
// decoding still succeeds. For 0x10001 that unit is 0x0001.
TEST(Utf8Decode, SixteenBitUnitsKeepOnlyTheLowBits) {
  const struct {
    Bytes bytes;
    uint16_t unit;
  } cases[] = {
      {{0xF0, 0x9F, 0x98, 0x80}, 0xF600},              // U+1F600, no surrogate pair
      {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 0xFFFF},  // 0x7FFFFFFF
      {{0xF4, 0x90, 0x80, 0x80}, 0x0000},              // 0x110000 becomes a 0 unit
      {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0x0000},  // 0x4000000
      {{0xF0, 0x90, 0x80, 0x81}, 0x0001},              // 0x10001
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    std::vector<uint16_t> units;
    ASSERT_TRUE(FromBytes(c.bytes).ToUCS2(units));
    // The braces build a vector holding this one unit. Parentheses would take the number as a
    // length and build that many zeros.
    EXPECT_EQ(units, std::vector<uint16_t>{c.unit});
  }
}

// ---------------------------------------------------------------- encoding

struct EncodeCase {
  const char* name;
  // A counted string, so a zero character can stand inside it or be its whole content.
  std::wstring wide;
  Bytes bytes;
};

// Pairs around each limit show where the encoding grows by a byte: 0x7FF is DF BF, while 0x800
// needs E0 A0 80, with the bits split 0, 0x20, 0. Negative values have no such form and come out
// as their low byte alone: -255 is 0xFFFFFF01 and gives 01. A low byte of zero writes nothing,
// which covers 0, -256 and the most negative value. The larger values need a 32-bit wchar_t.
const EncodeCase kEncodeCases[] = {
    {"1", {L'\x01'}, {0x01}},
    {"0x7F", {wchar_t(0x7F)}, {0x7F}},
    {"0x80", {wchar_t(0x80)}, {0xC2, 0x80}},
    {"0x100", {wchar_t(0x100)}, {0xC4, 0x80}},
    {"0x7FF", {wchar_t(0x7FF)}, {0xDF, 0xBF}},
    {"0x800", {wchar_t(0x800)}, {0xE0, 0xA0, 0x80}},
    {"0xD800 alone", {wchar_t(0xD800)}, {0xED, 0xA0, 0x80}},
    {"0xFFFF", {wchar_t(0xFFFF)}, {0xEF, 0xBF, 0xBF}},
    {"0x10000", {wchar_t(0x10000)}, {0xF0, 0x90, 0x80, 0x80}},
    {"0x1FFFFF", {wchar_t(0x1FFFFF)}, {0xF7, 0xBF, 0xBF, 0xBF}},
    {"0x200000", {wchar_t(0x200000)}, {0xF8, 0x88, 0x80, 0x80, 0x80}},
    {"0x3FFFFFF", {wchar_t(0x3FFFFFF)}, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
    {"0x4000000", {wchar_t(0x4000000)}, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
    {"0x40000000", {wchar_t(0x40000000)}, {0xFD, 0x80, 0x80, 0x80, 0x80, 0x80}},
    {"0x7FFFFFFF", {wchar_t(0x7FFFFFFF)}, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
    {"-1 as its low byte", {wchar_t(-1)}, {0xFF}},
    {"-128 as its low byte", {wchar_t(-128)}, {0x80}},
    {"-255 as its low byte", {wchar_t(-255)}, {0x01}},
    {"-256 writes nothing", {wchar_t(-256)}, {}},
    {"most negative writes nothing", {wchar_t(INT32_MIN)}, {}},
    {"0 writes nothing", {wchar_t(0)}, {}},
    {"0 inside text", {L'A', wchar_t(0), L'B'}, {0x41, 0x42}},
    {"mixed forms",
     {L'A', wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0x1F600)},
     {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
    {"empty", {}, {}},
};

TEST(Utf8Encode, EveryFormOfFromWideAndTheWideConstructors) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    const std::string want = Hex(c.bytes);

    CUtf8String out("left over");
    // Comparing addresses shows that the returned reference is the caller's own object and not a
    // copy. The old text in it must be replaced, which matters most for cases that write nothing.
    EXPECT_EQ(&CUtf8String::FromWide(c.wide, out), &out);
    EXPECT_EQ(Hex(out.m_str), want);

    CUtf8String self("left over");
    EXPECT_EQ(&self.FromWide(c.wide), &self);
    EXPECT_EQ(Hex(self.m_str), want);

    EXPECT_EQ(Hex(CUtf8String(c.wide).m_str), want);
    // A bare pointer carries no length, so that constructor ends at the first zero. For A, 0, B it
    // would give 41 where the counted forms give 41 42, hence cases containing a zero are left out
    // here.
    if (c.wide.find(wchar_t(0)) == std::wstring::npos) {
      EXPECT_EQ(Hex(CUtf8String(c.wide.c_str()).m_str), want);
    }
  }
}

TEST(Utf8Encode, PointerConstructorStopsAtTheFirstZeroAndTakesNullAsEmpty) {
  const wchar_t text[] = {L'A', 0, L'B', 0};
  EXPECT_EQ(Hex(CUtf8String(text).m_str), "41");
  // The cast selects the wide-character constructor, since a bare nullptr says nothing about the
  // character type.
  EXPECT_TRUE(CUtf8String(static_cast<const wchar_t*>(nullptr)).empty());
}

struct Ucs2Case {
  const char* name;
  // FromUCS2 receives a pointer without a length, so the 0 unit is what ends the text.
  std::vector<uint16_t> units;  // ends with its 0 unit
  Bytes bytes;
};

// Units are encoded one by one. The pair D83D DE00 therefore becomes two three-byte sequences, six
// bytes in all, and not the four bytes F0 9F 98 80 of U+1F600.
const Ucs2Case kUcs2Cases[] = {
    {"three forms", {0x41, 0xE9, 0x20AC, 0}, {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
    {"surrogate pair not joined", {0xD83D, 0xDE00, 0}, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
    {"lone 0 unit", {0}, {}},
    {"stops at the first 0", {0x41, 0, 0x42, 0}, {0x41}},
    {"1", {0x01, 0}, {0x01}},
    {"0x7F", {0x7F, 0}, {0x7F}},
    {"0x80", {0x80, 0}, {0xC2, 0x80}},
    {"0x7FF", {0x7FF, 0}, {0xDF, 0xBF}},
    {"0x800", {0x800, 0}, {0xE0, 0xA0, 0x80}},
    {"0xFFFF", {0xFFFF, 0}, {0xEF, 0xBF, 0xBF}},
};

TEST(Utf8Encode, FromUCS2TableOfCases) {
  for (const Ucs2Case& c : kUcs2Cases) {
    SCOPED_TRACE(c.name);
    CUtf8String out("left over");
    EXPECT_EQ(&CUtf8String::FromUCS2(c.units.data(), out), &out);
    EXPECT_EQ(Hex(out.m_str), Hex(c.bytes));
  }
  // Null input must also clear the target, so it starts with text in it.
  CUtf8String out("left over");
  EXPECT_TRUE(CUtf8String::FromUCS2(nullptr, out).empty());
}

// Two pages, the second without access: units placed at the end of the first
// make any read past their 0 unit fault.
class GuardedUnits {
 public:
  GuardedUnits() {
    // Asked for at run time because mprotect works on whole pages and needs an address on a page
    // boundary, which base_ + page_ then is.
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* mem =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A constructor cannot return an error, so base_ stays null. Place then returns null and the
    // test stops at its assertion.
    if (mem == MAP_FAILED) return;
    base_ = static_cast<char*>(mem);
    if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      ::munmap(base_, 2 * page_);
      // Null also tells the destructor that there is nothing left to unmap.
      base_ = nullptr;
    }
  }
  ~GuardedUnits() {
    if (base_ != nullptr) ::munmap(base_, 2 * page_);
  }
  // The object owns the mapping; a copy would unmap the same pages a second time.
  GuardedUnits(const GuardedUnits&) = delete;
  GuardedUnits& operator=(const GuardedUnits&) = delete;

  // Copies units to the very end of the accessible page.
  const uint16_t* Place(const std::vector<uint16_t>& units) {
    if (base_ == nullptr) return nullptr;
    // With 4096-byte pages, three units take 6 bytes and start at offset 4090, so a fourth would
    // lie in the page without access. The units must fit in one page. Even sizes keep the address
    // aligned for uint16_t.
    char* at = base_ + page_ - units.size() * sizeof(uint16_t);
    std::memcpy(at, units.data(), units.size() * sizeof(uint16_t));
    return reinterpret_cast<const uint16_t*>(at);
  }

 private:
  size_t page_ = 0;
  // Null means there is no usable mapping.
  char* base_ = nullptr;
};

TEST(Utf8Encode, FromUCS2ReadsNothingAfterTheZeroUnit) {
  GuardedUnits guard;
  const uint16_t* units = guard.Place({0x41, 0xE9, 0});
  // Has to stop the test here: FromUCS2 takes null as empty text, which would hide that the guard
  // pages were not set up.
  ASSERT_NE(units, nullptr);
  CUtf8String out;
  EXPECT_EQ(Hex(CUtf8String::FromUCS2(units, out).m_str), "41 C3 A9");
}

// ---------------------------------------------------------------- round trip

// Bytes in the form FromWide must choose for v.
size_t FormLength(uint32_t v) {
  // The limits follow from the payload bits of the forms: 7, 11, 16, 21, 26 and 31. Values above
  // 0x7FFFFFFF have no form, and Batches keeps them out.
  if (v <= 0x7F) return 1;
  if (v <= 0x7FF) return 2;
  if (v <= 0xFFFF) return 3;
  if (v <= 0x1FFFFF) return 4;
  if (v <= 0x3FFFFFF) return 5;
  return 6;
}

// Encodes values (none 0) in one text and decodes it again. Returns "" or a
// description of the first value that did not come back.
std::string RoundTrip(const std::wstring& values) {
  CUtf8String text;
  CUtf8String::FromWide(values, text);
  size_t length = 0;
  // The length is checked before decoding because the decoder accepts overlong forms: if 0x41 were
  // written as C1 81, it would still come back as 0x41. A zero must not be passed in, since it
  // writes nothing but would count as one byte here.
  for (const wchar_t w : values) length += FormLength(static_cast<uint32_t>(w));
  char why[96];
  if (text.length() != length) {
    std::snprintf(why, sizeof why, "%zu bytes for %zu values, not %zu", text.length(),
                  values.size(), length);
    return why;
  }
  std::wstring wide;
  std::vector<uint16_t> units;
  if (!text.ToWide(wide) || !text.ToUCS2(units)) return "decoding failed";
  for (size_t i = 0; i < values.size(); ++i) {
    // The 16-bit result can match just the low half of a value, so 0x10001 has to come back there
    // as 1.
    if (i >= wide.size() || wide[i] != values[i] || units[i] != uint16_t(values[i])) {
      std::snprintf(why, sizeof why, "value 0x%X did not come back",
                    static_cast<unsigned>(values[i]));
      return why;
    }
  }
  // The loop has already matched a character to every value, so a difference in size now means
  // something was added at the end.
  if (wide.size() != values.size() || units.size() != values.size()) return "extra characters";
  return "";
}

// Index f stands for the form of f + 1 bytes, and each low bound is the previous high bound plus
// one. The first is 1 because 0 writes nothing.
constexpr uint32_t kFormLow[] = {1, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
constexpr uint32_t kFormHigh[] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
constexpr uint32_t kLargest = 0x7FFFFFFF;

// Round-trips values of 1..0x7FFFFFFF in batches, counting them and keeping
// the first failure.
class Batches {
 public:
  void Add(uint32_t v) {
    // Lets callers step past the ends without checks of their own. Unsigned arithmetic turns 1 - 2
    // into 0xFFFFFFFF and 0x7FFFFFFF + 1 into 0x80000000, and both are dropped, as is 0.
    if (v < 1 || v > kLargest) return;
    batch_.push_back(static_cast<wchar_t>(v));
    if (batch_.size() == 4096) Flush();
  }
  // Must be called once more after the last Add, or a remainder of fewer than 4096 values stays
  // unchecked and uncounted.
  void Flush() {
    if (batch_.empty()) return;
    const std::string why = RoundTrip(batch_);
    if (!why.empty() && failure_.empty()) failure_ = why;
    // Counts values that were tried, whether or not the batch passed, so the total shows coverage
    // and failure() shows the outcome.
    checked_ += batch_.size();
    batch_.clear();
  }
  size_t checked() const { return checked_; }
  const std::string& failure() const { return failure_; }

 private:
  std::wstring batch_;
  size_t checked_ = 0;
  std::string failure_;
};

// All of 1..0x7FFFFFFF takes too long for a unit test (see the disabled test
// below): every boundary of every form and of every bit, all of 1..0x1FFFFF,
// and a pseudo-random sample of each longer form.
TEST(Utf8RoundTrip, DecodingWhatFromWideWroteGivesTheSameCharacters) {
  const auto start = std::chrono::steady_clock::now();
  Batches batches;
  for (size_t f = 0; f < 6; ++f) {
    for (int d = -2; d <= 2; ++d) {
      batches.Add(kFormLow[f] + d);
      batches.Add(kFormHigh[f] + d);
    }
  }
  // Bit 30 is the highest one in a 31-bit value. The neighbours on either side of each power of
  // two exercise carries through the lower bits.
  for (int bit = 0; bit < 31; ++bit) {
    for (int d = -1; d <= 1; ++d) batches.Add((uint32_t(1) << bit) + d);
  }
  for (uint32_t v = 1; v <= 0x1FFFFF; ++v) batches.Add(v);
  // A fixed seed repeats the same engine sequence on each run, so a failure can be reproduced.
  std::mt19937 random(20240101);
  // Starts at the five-byte form, since the loop above has covered the shorter ones completely.
  // Each form gets its own 2097152 picks, because a draw over the whole range lands below
  // 0x4000000 just once in 32 times.
  for (size_t f = 4; f < 6; ++f) {
    std::uniform_int_distribution<uint32_t> pick(kFormLow[f], kFormHigh[f]);
    for (int k = 0; k < (1 << 21); ++k) batches.Add(pick(random));
  }
  std::uniform_int_distribution<uint32_t> anywhere(1, kLargest);
  for (int k = 0; k < (1 << 21); ++k) batches.Add(anywhere(random));
  batches.Flush();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(batches.failure(), "");
  std::printf("round trip: %zu values in %.2f s\n", batches.checked(), seconds);
}

// The whole range, on every core: about 2 minutes of CPU (10 s on 15 cores,
// a minute on 2), too long for every `npm test`; the sample above covers each
// form and its bounds. Skipped, with its reason, unless KORVANE_UTF8_EVERY_VALUE=1.
TEST(Utf8RoundTrip, EveryValue) {
  const char* asked = std::getenv("KORVANE_UTF8_EVERY_VALUE");
  // The null test comes first because strcmp needs a string. The skip also returns from the test,
  // so nothing below it runs.
  if (asked == nullptr || std::strcmp(asked, "1") != 0) {
    GTEST_SKIP() << "the whole range takes about 2 minutes of CPU; "
                    "KORVANE_UTF8_EVERY_VALUE=1 runs it (the sampled round trip ran)";
  }
  const auto start = std::chrono::steady_clock::now();
  // hardware_concurrency may return 0 when the number is unknown; that would start no workers.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Sized before the threads start and not resized afterwards, so the references stay valid. Each
  // worker touches just its own element, which is why no lock is needed.
  std::vector<Batches> results(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the workers run.
    workers.emplace_back([t, threads, &results] {
      // Each range starts one past the end of the previous one, whatever the rounding. With two
      // threads they are 1..1073741823 and 1073741824..2147483647. The products need 64 bits,
      // since kLargest times 3 already exceeds 32.
      const uint64_t from = 1 + uint64_t(kLargest) * t / threads;
      const uint64_t to = uint64_t(kLargest) * (t + 1) / threads;
      for (uint64_t v = from; v <= to; ++v) results[t].Add(static_cast<uint32_t>(v));
      results[t].Flush();
    });
  }
  size_t checked = 0;
  for (unsigned t = 0; t < threads; ++t) {
    // Joining first makes the worker's results complete and visible to this thread before they are
    // read.
    workers[t].join();
    EXPECT_EQ(results[t].failure(), "");
    checked += results[t].checked();
  }
  // Catches gaps or overlaps in the split that change the total, which the failure texts would not
  // show.
  EXPECT_EQ(checked, size_t{kLargest});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("round trip: all %zu values in %.1f s on %u threads\n", checked, seconds, threads);
}

// ---------------------------------------------------------------- locale text

// Switches the character-type locale for one test and puts the old one back.
class Utf8Locale : public ::testing::Test {
 protected:
  // A null name queries the locale without changing it. The answer is copied because a later
  // setlocale call may overwrite the returned text.
  void SetUp() override { saved_ = std::setlocale(LC_CTYPE, nullptr); }
  void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }
  // Returns false when the system lacks the locale; callers assert on it, so the conversions do
  // not run under the wrong one. The setting applies to the whole process.
  static bool Use(const char* name) { return std::setlocale(LC_CTYPE, name) != nullptr; }

 private:
  std::string saved_;
};

struct MbcsCase {
  const char* name;
  Bytes text;
  // Empty both for empty text and for a failed conversion, as the result has no separate error
  // sign.
  Bytes mbcs;  // what ToMBCS gives
};

// One character the locale cannot represent empties the whole result, including the A before it.
// The zero byte ends the text first in 41 00 C3 A9, so the e acute after it does no harm.
TEST_F(Utf8Locale, ToMBCSInTheCLocale) {
  ASSERT_TRUE(Use("C"));
  const MbcsCase cases[] = {
      {"empty", {}, {}},
      {"ASCII", {0x61, 0x2F, 0x62}, {0x61, 0x2F, 0x62}},
      {"e acute cannot be represented", {0x41, 0xC3, 0xA9}, {}},
      {"stops at NUL", {0x41, 0x00, 0xC3, 0xA9}, {0x41}},
      {"does not decode", {0x41, 0x80}, {}},
      {"overlong A", {0xC1, 0x81}, {0x41}},
  };
  for (const MbcsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(FromBytes(c.text).ToMBCS()), Hex(c.mbcs));
  }
}

// The text is decoded and encoded again, not copied, even though both sides are UTF-8: C1 81 comes
// out as 41. Surrogates show the difference in strictness, as ToWide accepts ED A0 80 but the
// locale's conversion refuses it.
TEST_F(Utf8Locale, ToMBCSInAUtf8Locale) {
  ASSERT_TRUE(Use("C.UTF-8"));
  const MbcsCase cases[] = {
      {"e acute", {0xC3, 0xA9}, {0xC3, 0xA9}},
      {"every form up to four bytes",
       {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
       {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
      {"stops at NUL", {0x41, 0x00, 0xC3, 0xA9}, {0x41}},
      {"overlong NUL ends the text", {0xC0, 0x80, 0x41}, {}},
      {"overlong A comes out short", {0xC1, 0x81}, {0x41}},
      {"does not decode", {0xC3, 0xA9, 0x80}, {}},
      {"surrogate cannot be represented", {0x41, 0xED, 0xA0, 0x80}, {}},
  };
  for (const MbcsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(FromBytes(c.text).ToMBCS()), Hex(c.mbcs));
  }
}

struct FromMbcsCase {
  const char* locale;
  const char* name;
  const char* text;
  // Empty when the text is invalid in that locale; the valid characters before the bad byte are
  // dropped too.
  Bytes bytes;
};

TEST_F(Utf8Locale, FromMBCS) {
  const FromMbcsCase cases[] = {
      {"C", "empty", "", {}},
      {"C", "ASCII", "a/b", {0x61, 0x2F, 0x62}},
      // glibc's C locale is 7-bit.
      {"C", "high byte is invalid", "a\xE9", {}},
      {"C.UTF-8",
       "valid text comes back",
       "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
      {"C.UTF-8", "invalid sequence", "\xC3\x28", {}},
      {"C.UTF-8", "overlong form", "\xC0\x80", {}},
      {"C.UTF-8", "cut off", "A\xE2\x82", {}},
  };
  for (const FromMbcsCase& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + ": " + c.name);
    // The rows mix locales, so each one sets its own before converting; FromMBCS depends on the
    // setting at the time of the call.
    ASSERT_TRUE(Use(c.locale));
    EXPECT_EQ(Hex(CUtf8String::FromMBCS(c.text).m_str), Hex(c.bytes));
    EXPECT_TRUE(CUtf8String::FromMBCS(nullptr).empty());
  }
}

}  // namespace
