// GUID record comparison and the partition-type GUIDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"

namespace {

using Bytes = std::array<unsigned char, 16>;

// Copies the record as it lies in memory, with no reordering, so the tests see the stored byte
// order. The length is the array's 16, so _GUID must be at least that large.
Bytes bytesOf(const _GUID& guid) {
  Bytes bytes;
  std::memcpy(bytes.data(), &guid, bytes.size());
  return bytes;
}

// Inverse of bytesOf: the copy fills the record's 16 bytes, which start out uninitialized.
_GUID guidOf(const Bytes& bytes) {
  _GUID guid;
  std::memcpy(&guid, bytes.data(), bytes.size());
  return guid;
}

// Two digits per byte with leading zeros, so 16 bytes always give 32 digits and a failed
// comparison prints readable text. The three-char buffer holds the two digits and the terminator.
std::string hex(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof(pair), "%02X", byte);
    text += pair;
  }
  return text;
}

// Stored bytes of an 8-4-4-4-12 text form: the first three groups
// byte-reversed, the last two as written. False when the text is malformed.
bool parseGuidText(const std::string& text, Bytes& out) {
  // The counts add up to 32 digits, or 16 bytes, so the write index cannot run past the array.
  // Each count is even because the inner loop consumes digits in pairs.
  static const size_t kGroupDigits[] = {8, 4, 4, 4, 12};
  size_t pos = 0, at = 0;
  for (int group = 0; group < 5; ++group) {
    // Every group but the first must follow a hyphen. The bounds test comes first, and the
    // increment inside the condition steps over the hyphen.
    if (group > 0 && (pos >= text.size() || text[pos++] != '-')) return false;
    const size_t first = at;
    for (size_t i = 0; i < kGroupDigits[group]; i += 2, pos += 2) {
      // Both digits are checked before std::stoi, which would throw on text without digits and
      // accept a sign or a lone digit. The casts keep negative char values away from
      // std::isxdigit.
      if (pos + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos])) ||
          !std::isxdigit(static_cast<unsigned char>(text[pos + 1]))) {
        return false;
      }
      out[at++] = static_cast<unsigned char>(std::stoi(text.substr(pos, 2), nullptr, 16));
    }
    // For example, EBD0A0A2 is read as EB D0 A0 A2 and becomes A2 A0 D0 EB.
    if (group < 3) std::reverse(out.begin() + first, out.begin() + at);
  }
  // A well-formed text ends at position 36; anything after that is rejected. On a false result,
  // out may already hold the groups read so far.
  return pos == text.size();
}

struct PartitionType {
  const char* name;
  const _GUID* value;
  const char* text;
};

const PartitionType kPartitionTypes[] = {
    {"PARTITION_ENTRY_UNUSED_GUID", &PARTITION_ENTRY_UNUSED_GUID,
     "00000000-0000-0000-0000-000000000000"},
    {"PARTITION_SYSTEM_GUID", &PARTITION_SYSTEM_GUID, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"PARTITION_LDM_METADATA_GUID", &PARTITION_LDM_METADATA_GUID,
     "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"},
    {"PARTITION_BASIC_DATA_GUID", &PARTITION_BASIC_DATA_GUID,
     "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    {"PARTITION_MSFT_RESERVED_GUID", &PARTITION_MSFT_RESERVED_GUID,
     "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
    {"PARTITION_VMFS_GPT_GUID", &PARTITION_VMFS_GPT_GUID, "AA31E02A-400F-11DB-9590-000C2911D1B8"},
    {"PARTITION_VMKCORE_GPT_GUID", &PARTITION_VMKCORE_GPT_GUID,
     "9D275380-40AD-11DB-BF97-000C2911D1B8"},
    {"PARTITION_LDM_DATA_GUID", &PARTITION_LDM_DATA_GUID, "AF9B60A0-1431-4F62-BC68-3311714A69AD"},
    {"PARTITION_MSFT_RECOVERY_GUID", &PARTITION_MSFT_RECOVERY_GUID,
     "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
    {"PARTITION_IBM_GPFS_GUID", &PARTITION_IBM_GPFS_GUID, "37AFFC90-EF7D-4E96-91C3-2D7AE055B174"},
    {"PARTITION_WINRE_TOOLS_GUID", &PARTITION_WINRE_TOOLS_GUID,
     "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
    {"PARTITION_MS_STORAGESPACE_PROTECTIVE", &PARTITION_MS_STORAGESPACE_PROTECTIVE,
     "E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D"},
    {"PARTITION_BIOS_GRUB_GUID", &PARTITION_BIOS_GRUB_GUID, "21686148-6449-6E6F-744E-656564454649"},
    {"LEGACY_MBR_PARTITION_GUID", &LEGACY_MBR_PARTITION_GUID,
     "024DEE41-33E7-11D3-9D69-0008C781F39F"},
    {"PARTITION_RAID_GUID", &PARTITION_RAID_GUID, "A19D880F-05FC-4D3B-A006-743F0F84911E"},
    {"PARTITION_SWAP_GUID", &PARTITION_SWAP_GUID, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
    {"PARTITION_LVM_GUID", &PARTITION_LVM_GUID, "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
    {"PARTITION_RESERVED_GUID", &PARTITION_RESERVED_GUID, "8DA63339-0007-60C0-C436-083AC8230908"},
    {"PARTITION_HPSERVICE_GUID", &PARTITION_HPSERVICE_GUID, "E2A1E728-32E3-11D6-A682-7B03A0000000"},
    {"PARTITION_APPLE_HFS_GUID", &PARTITION_APPLE_HFS_GUID, "48465300-0000-11AA-AA11-00306543ECAC"},
    {"PARTITION_APPLE_TV_RECOVERY_GUID", &PARTITION_APPLE_TV_RECOVERY_GUID,
     "5265636F-7665-11AA-AA11-00306543ECAC"},
};

}  // namespace

TEST(GuidLayout, TextFormMapsOntoTheStoredBytes) {
  Bytes parsed{};
  ASSERT_TRUE(parseGuidText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", parsed));
  EXPECT_EQ(hex(parsed), "A2A0D0EBE5B9334487C068B6B72699C7");
  // The fourth hyphen is missing, so the parser finds '6' at position 23 and gives up.
  EXPECT_FALSE(parseGuidText("EBD0A0A2-B9E5-4433-87C068B6B72699C7", parsed));
}

TEST(GuidConstants, EachHoldsItsPublishedValue) {
  for (const PartitionType& type : kPartitionTypes) {
    SCOPED_TRACE(type.name);
    Bytes expected{};
    // The expected bytes come from the text and not from the constant, so a wrong digit or byte
    // order in either shows up as a mismatch.
    ASSERT_TRUE(parseGuidText(type.text, expected)) << type.text;
    EXPECT_EQ(hex(bytesOf(*type.value)), hex(expected));
  }
}

TEST(GuidConstants, BothRecoveryNamesHoldOneValue) {
  EXPECT_TRUE(PARTITION_MSFT_RECOVERY_GUID == PARTITION_WINRE_TOOLS_GUID);
  EXPECT_FALSE(PARTITION_MSFT_RECOVERY_GUID != PARTITION_WINRE_TOOLS_GUID);
}

TEST(GuidConstants, UnusedEntryIsAllZero) {
  EXPECT_TRUE(PARTITION_ENTRY_UNUSED_GUID == guidOf(Bytes{}));
  EXPECT_FALSE(PARTITION_ENTRY_UNUSED_GUID != guidOf(Bytes{}));
}

TEST(GuidConstants, SystemPartitionStartsWithTheLowByteOfItsFirstGroup) {
  // The first group C12A7328 is stored as 28 73 2A C1.
  EXPECT_EQ(bytesOf(PARTITION_SYSTEM_GUID)[0], 0x28);
}

TEST(GuidCompare, RecordEqualsItselfAndACopy) {
  // The round trip through bytes makes a separate object, so equality here cannot rest on both
  // sides sharing an address.
  const _GUID copy = guidOf(bytesOf(PARTITION_BASIC_DATA_GUID));
  EXPECT_TRUE(PARTITION_BASIC_DATA_GUID == PARTITION_BASIC_DATA_GUID);
  EXPECT_FALSE(PARTITION_BASIC_DATA_GUID != PARTITION_BASIC_DATA_GUID);
  EXPECT_TRUE(copy == PARTITION_BASIC_DATA_GUID);
  EXPECT_FALSE(copy != PARTITION_BASIC_DATA_GUID);
}

// Any single differing byte, the last one included, makes two records unequal.
TEST(GuidCompare, EveryByteCounts) {
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    // Starts from the unmodified value in each round, so exactly one byte differs.
    Bytes bytes = bytesOf(PARTITION_BASIC_DATA_GUID);
    // Flipping a bit changes the byte whatever its value, for example A2 to A3 at index 0.
    bytes[i] ^= 0x01;
    const _GUID changed = guidOf(bytes);
    EXPECT_FALSE(changed == PARTITION_BASIC_DATA_GUID);
    EXPECT_TRUE(changed != PARTITION_BASIC_DATA_GUID);
  }
}
