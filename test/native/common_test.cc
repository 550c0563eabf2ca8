// The trims and the file-system helpers the log rests on.
#include "common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "support.h"

namespace {

using namespace std::string_literals;
using korvane_test::ChildProcess;
namespace fs = std::filesystem;
using fs::path;
using korvane_test::TempDir;
using korvane_test::WriteFile;

// ---------------------------------------------------------------- trims

struct TrimCase {
  // Becomes the last part of the test's name through the generator at the table's end, so it must
  // be unique within the table and use letters, digits or underscores.
  const char* name;
  // A std::string rather than a char pointer, so that text with an embedded NUL keeps its full
  // length.
  std::string text;
  std::string left;
  std::string right;
  std::string both;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the parameter would be shown as raw bytes.
void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }

class Trims : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trims, CutOnlyBlanksTabsCrAndLfAtTheirEnd) {
  const TrimCase& c = GetParam();
  // Copied before the calls so that the last check can tell whether a trim changed its argument.
  const std::string original = c.text;
  EXPECT_EQ(LTrim(c.text), c.left);
  EXPECT_EQ(RTrim(c.text), c.right);
  EXPECT_EQ(Trim(c.text), c.both);
  EXPECT_EQ(c.text, original);
}

// The columns are the text, then what LTrim, RTrim and Trim must give. For " \tab cd\r\n" the left
// trim keeps "\r\n", the right trim keeps " \t", and both together give "ab cd" with its inner
// blank. The NUL row needs the s suffix: a plain literal would end at the first NUL when turned
// into a string.
const TrimCase kTrimCases[] = {
    {"Empty", "", "", "", ""},
    {"OnlyTrimCharacters", " \t\r\n \n", "", "", ""},
    {"NothingToTrim", "abc", "abc", "abc", "abc"},
    {"InnerBlankKept", " \tab cd\r\n", "ab cd\r\n", " \tab cd", "ab cd"},
    {"CtimeNewline", "Sun Sep  5 01:03:52 1973\n", "Sun Sep  5 01:03:52 1973\n",
     "Sun Sep  5 01:03:52 1973", "Sun Sep  5 01:03:52 1973"},
    {"VerticalTabIsNoBlank", "\vab ", "\vab ", "\vab", "\vab"},
    {"FormFeedIsNoBlank", " \fx\f ", "\fx\f ", " \fx\f", "\fx\f"},
    {"NonAsciiBlankIsNoBlank", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0",
     "\xC2\xA0x\xC2\xA0"},
    {"NulIsNoBlank", " \0a\0 "s, "\0a\0 "s, " \0a\0"s, "\0a\0"s},
    {"SingleCharacter", "\tx\n", "x\n", "\tx", "x"},
};
INSTANTIATE_TEST_SUITE_P(Table, Trims, ::testing::ValuesIn(kTrimCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- mkdir

struct MkdirCase {
  const char* name;
  // Prepares the folder and gives the path to create.
  std::function<std::string(const TempDir&)> prepare;
  bool result;
  // For a name that already exists this is EEXIST although the result is true, so errno alone does
  // not tell failure from success.
  int error;  // errno afterwards, 0 when the call succeeded
  // Taken without following links, so a dangling link counts as a symlink here and not as missing.
  fs::file_type typeAfter;
};

void PrintTo(const MkdirCase& c, std::ostream* out) { *out << c.name; }

class Mkdir : public ::testing::TestWithParam<MkdirCase> {};

TEST_P(Mkdir, GivesTrueWhenTheNameExistsAfterwards) {
  const MkdirCase& c = GetParam();
  const TempDir dir;
  const std::string target = c.prepare(dir);
  // A successful call does not reset errno, and the preparation may have left a value there; the
  // expected 0 needs this clean start.
  errno = 0;
  EXPECT_EQ(TestCommonLib::mkdir(CUtf8String(target), true), c.result);
  // Must come before the symlink_status check, whose own system calls may change errno.
  EXPECT_EQ(errno, c.error);
  EXPECT_EQ(fs::symlink_status(target).type(), c.typeAfter);
}

// A name that is already taken counts as success whatever holds it, even a plain file or a
// dangling link. A missing or unusable parent is a failure, and nothing is created then.
const MkdirCase kMkdirCases[] = {
    {"NewFolder", [](const TempDir& d) { return d / "new"; }, true, 0, fs::file_type::directory},
    {"ExistingFolder",
     [](const TempDir& d) {
       fs::create_directory(d / "logs");
       return d / "logs";
     },
     true, EEXIST, fs::file_type::directory},
    {"ExistingPlainFile",
     [](const TempDir& d) {
       WriteFile(d / "logs", "x");
       return d / "logs";
     },
     true, EEXIST, fs::file_type::regular},
    {"DanglingLink",
     [](const TempDir& d) {
       // The target is left uncreated on purpose: the link itself occupies the name, which is
       // enough for EEXIST.
       fs::create_symlink(d / "nowhere", d / "logs");
       return d / "logs";
     },
     true, EEXIST, fs::file_type::symlink},
    {"MissingParent", [](const TempDir& d) { return d / "missing/logs"; }, false, ENOENT,
     fs::file_type::not_found},
    {"ParentIsAPlainFile",
     [](const TempDir& d) {
       WriteFile(d / "file", "x");
       return d / "file/logs";
     },
     false, ENOTDIR, fs::file_type::not_found},
};
INSTANTIATE_TEST_SUITE_P(Table, Mkdir, ::testing::ValuesIn(kMkdirCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
  bool dirMode;
  mode_t mask;
  // The base mode with the mask's bits cleared, for example 0666 with mask 027 gives 0640, and
  // 0755 with mask 077 gives 0700.
  mode_t expected;
};

// Gives names such as DirMode_Mask022. The longest one in the table has 16 characters, so the
// buffer has room to spare.
std::string ModeName(const ModeCase& c) {
  char name[32];
  std::snprintf(name, sizeof name, "%s_Mask%03o", c.dirMode ? "DirMode" : "FileMode",
                static_cast<unsigned>(c.mask));
  return name;
}

void PrintTo(const ModeCase& c, std::ostream* out) { *out << ModeName(c); }

class MkdirMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(MkdirMode, FlagSelects0755Or0666BeforeTheMask) {
  const ModeCase& c = GetParam();
  const TempDir dir;
  // The mask belongs to the whole process. It is set after the temporary folder exists and put
  // back before the first assertion, because a failed ASSERT leaves the test at once and would
  // pass the mask on to later tests.
  const mode_t previous = umask(c.mask);
  const bool created = TestCommonLib::mkdir(CUtf8String(dir / "new"), c.dirMode);
  umask(previous);
  ASSERT_TRUE(created);
  struct stat info;
  ASSERT_EQ(stat((dir / "new").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // 07777 drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so an
  // unexpected special bit fails the check too.
  EXPECT_EQ(info.st_mode & 07777, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, MkdirMode,
                         ::testing::Values(ModeCase{true, 022, 0755}, ModeCase{false, 022, 0644},
                                           ModeCase{true, 0, 0755}, ModeCase{false, 0, 0666},
                                           ModeCase{true, 077, 0700}, ModeCase{false, 027, 0640}),
                         [](const auto& info) { return ModeName(info.param); });

// ---------------------------------------------------------------- exists

struct ExistsCase {
  const char* name;
  std::function<std::string(const TempDir&)> prepare;
  bool result;
};

void PrintTo(const ExistsCase& c, std::ostream* out) { *out << c.name; }

class Exists : public ::testing::TestWithParam<ExistsCase> {};

// With 0 retries the answer comes without a wait. A dangling link is reported as missing here,
// although mkdir above gives true for such a name.
TEST_P(Exists, FollowsLinks) {
  const TempDir dir;
  EXPECT_EQ(TestCommonLib::exists(CUtf8String(GetParam().prepare(dir)), 0), GetParam().result);
}

const ExistsCase kExistsCases[] = {
    {"Missing", [](const TempDir& d) { return d / "missing"; }, false},
    {"PlainFile",
     [](const TempDir& d) {
       WriteFile(d / "file", "x");
       return d / "file";
     },
     true},
    {"Folder", [](const TempDir& d) { return d.path().string(); }, true},
    {"LinkToFile",
     [](const TempDir& d) {
       WriteFile(d / "file", "x");
       fs::create_symlink(d / "file", d / "link");
       return d / "link";
     },
     true},
    {"DanglingLink",
     [](const TempDir& d) {
       fs::create_symlink(d / "nowhere", d / "link");
       return d / "link";
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Table, Exists, ::testing::ValuesIn(kExistsCases),
                         [](const auto& info) { return std::string(info.param.name); });

using Clock = std::chrono::steady_clock;

TEST(ExistsRetries, MissingPathWaitsTenMillisecondsPerRetry) {
  const TempDir dir;
  const auto start = Clock::now();
  EXPECT_FALSE(TestCommonLib::exists(CUtf8String(dir / "missing"), 3));
  // Three retries of ten milliseconds make 30. Only the lower bound is checked, since a sleep may
  // last longer on a busy machine.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

// One wait per call would make these 100 calls take a second or more.
TEST(ExistsRetries, ZeroOrNegativeRetriesNeverWait) {
  const TempDir dir;
  for (const int retries : {0, -1, -100}) {
    SCOPED_TRACE(retries);
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i)
      EXPECT_FALSE(TestCommonLib::exists(CUtf8String(dir / "x"), retries));
    // Half of the 1000 milliseconds that a single wait per call would cost, which leaves a slow
    // machine some room.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  }
}

// Creates the path from another thread once the call has started waiting.
class ExistsLater : public ::testing::Test {
 protected:
  // The delay counts from existsWithin, not from the thread's start, because the thread spins
  // until m_started is set. A test must therefore call both: without existsWithin the thread spins
  // on and TearDown blocks in join.
  void createAfter(std::chrono::milliseconds delay) {
    m_creator = std::thread([this, delay] {
      while (!m_started) std::this_thread::yield();
      std::this_thread::sleep_for(delay);
      WriteFile(m_path, "x");
    });
  }
  bool existsWithin(int retries) {
    m_started = true;
    return TestCommonLib::exists(CUtf8String(m_path), retries);
  }
  // Joins before the members are destroyed: the thread uses m_path and m_started, and destroying a
  // joinable std::thread ends the process.
  void TearDown() override { m_creator.join(); }

  const TempDir m_dir;
  // Built from m_dir, so it has to stay declared after it; members are initialised in declaration
  // order.
  const std::string m_path = m_dir / "appears";
  std::atomic<bool> m_started{false};
  std::thread m_creator;
};

TEST_F(ExistsLater, PathAppearingDuringTheWaitsIsFound) {
  createAfter(std::chrono::milliseconds(25));
  // 1000 retries allow about ten seconds, far more than the 25 milliseconds needed, so a late
  // thread does not fail the test.
  EXPECT_TRUE(existsWithin(1000));
}

TEST_F(ExistsLater, WaitsNoLongerThanItsRetries) {
  createAfter(std::chrono::milliseconds(300));
  // Two retries wait about 20 milliseconds, well before the file appears at 300.
  EXPECT_FALSE(existsWithin(2));
}

// ---------------------------------------------------------------- remove

struct RemoveCase {
  const char* name;
  std::function<std::string(const TempDir&)> prepare;
  bool result;
  fs::file_type typeAfter;
};

void PrintTo(const RemoveCase& c, std::ostream* out) { *out << c.name; }

class Remove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(Remove, UnlinksFilesAndLinksButNoFolder) {
  const RemoveCase& c = GetParam();
  const TempDir dir;
  const std::string target = c.prepare(dir);
  EXPECT_EQ(TestCommonLib::remove(CUtf8String(target)), c.result);
  EXPECT_EQ(fs::symlink_status(target).type(), c.typeAfter);
}

// A missing name gives true, since the name is gone afterwards either way; a folder gives false
// and stays, even when empty.
const RemoveCase kRemoveCases[] = {
    {"Missing", [](const TempDir& d) { return d / "missing"; }, true, fs::file_type::not_found},
    {"PlainFile",
     [](const TempDir& d) {
       WriteFile(d / "addon.log", "x");
       return d / "addon.log";
     },
     true, fs::file_type::not_found},
    {"Folder",
     [](const TempDir& d) {
       fs::create_directory(d / "logs");
       return d / "logs";
     },
     false, fs::file_type::directory},
    {"DanglingLink",
     [](const TempDir& d) {
       fs::create_symlink(d / "nowhere", d / "link");
       return d / "link";
     },
     true, fs::file_type::not_found},
};
INSTANTIATE_TEST_SUITE_P(Table, Remove, ::testing::ValuesIn(kRemoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemoveLink, LeavesTheLinkTarget) {
  const TempDir dir;
  WriteFile(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(TestCommonLib::remove(CUtf8String(dir / "link")));
  // Looks at the link itself; a check that follows links would be looking at the target.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
}

// ---------------------------------------------------------------- the executable's path

TEST(ExecutablePath, IsTheProcessLinkText) {
  CUtf8String out("untouched");
  // An arbitrary marker: the check below holds that a successful call leaves errno as it was.
  errno = 4242;
  EXPECT_EQ(TestCommonLib::GetCurrentProcessAbsolutePathname(out), 0);
  EXPECT_EQ(errno, 4242);
  EXPECT_EQ(out.m_str, korvane_test::ThisExecutable().string());
}

TEST(ExecutablePath, DirectoryIsTheTextBeforeTheLastSlash) {
  // Starts non-empty so that a result appended to the old text would show.
  CUtf8String out("stale text");
  TestCommonLib::getApplicationAbsoluteDirectory(out);
  EXPECT_EQ(out.m_str, korvane_test::ThisExecutable().parent_path().string());
}

// Prints what both functions give in a copy of this binary.
[[maybe_unused]] const bool kExePathProbe = korvane_test::RegisterProbe("exe-path", [] {
  CUtf8String pathname("untouched");
  errno = 0;
  const int result = TestCommonLib::GetCurrentProcessAbsolutePathname(pathname);
  // Saved at once, before the later calls can change errno.
  const int error = errno;
  CUtf8String directory("stale text");
  TestCommonLib::getApplicationAbsoluteDirectory(directory);
  // The four lines are read back in this order by LongExecutablePath. The probe returns 0 even
  // when the lookup fails, as the outcome travels in the text.
  std::printf("%d\n%d\n%s\n%s\n", result, error, pathname.c_str(), directory.c_str());
  return 0;
});

// A folder below base whose path, with "/" and name appended, is exactly
// length bytes long.
path DeepPath(const path& base, size_t length, const std::string& name) {
  // Bytes left for the folder levels, slashes included. With a 7-byte base, length 1023 and an
  // 18-byte name this is 997: four levels of 201 and one of 193. The subtraction is unsigned, so a
  // length too short for base and name would wrap round.
  size_t rest = length - base.string().size() - 1 - name.size();
  path folder = base;
  for (char letter = 'a'; rest > 0; ++letter) {
    // Each level adds "/" and up to 200 letters; never leave a lone "/".
    size_t level = std::min<size_t>(rest, 201);
    // With 202 bytes left, a full level would leave 1, room for a slash but no letter. Taking 200
    // leaves 2, which is a slash and one letter.
    if (rest - level == 1) --level;
    folder /= std::string(level - 1, letter);
    rest -= level;
  }
  return folder / name;
}

struct LongPathCase {
  size_t length;
  int result;
  int error;
};

class LongExecutablePath : public ::testing::TestWithParam<LongPathCase> {};

TEST_P(LongExecutablePath, FitsUpTo1023Bytes) {
  const LongPathCase& c = GetParam();
  const TempDir dir;
  // 64 bytes cover the slash and the executable's name with room for a folder level, which keeps
  // DeepPath's subtraction from wrapping.
  ASSERT_LT(dir.path().string().size() + 64, c.length) << "temporary folder too deep";
  const path exe = DeepPath(dir.path(), c.length, "korvane_unit_tests");
  ASSERT_EQ(exe.string().size(), c.length);
  korvane_test::PlaceCopyOfThisBinary(exe);

  ChildProcess probe(exe, {"KORVANE_UNIT_PROBE=exe-path"});
  const std::string result = probe.readLine();
  const std::string error = probe.readLine();
  const std::string pathname = probe.readLine();
  const std::string directory = probe.readLine();
  EXPECT_EQ(probe.finish(), 0);

  EXPECT_EQ(result, std::to_string(c.result));
  if (c.result == 0) {
    EXPECT_EQ(pathname, exe.string());
    EXPECT_EQ(directory, exe.parent_path().string());
  } else {
    EXPECT_EQ(error, std::to_string(c.error));
    // The two functions differ on failure: the pathname keeps its old text, while the directory is
    // emptied.
    EXPECT_EQ(pathname, "untouched");
    EXPECT_EQ(directory, "");
  }
}

// 1023 is the longest accepted path and 1024 the shortest refused one; 1500 lies well past the
// limit. The error of the successful row is not compared.
INSTANTIATE_TEST_SUITE_P(Table, LongExecutablePath,
                         ::testing::Values(LongPathCase{1023, 0, 0}, LongPathCase{1024, -3, ERANGE},
                                           LongPathCase{1500, -3, ERANGE}),
                         [](const auto& info) { return std::to_string(info.param.length); });

}  // namespace
