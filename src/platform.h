// Windows-named facilities on Linux: the thread's error number, a trap, and
// the GUID record with the GPT partition-type GUIDs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api.h"

// The calling thread's errno.
KORVANE_API int32_t GetLastError();
KORVANE_API int32_t WSAGetLastError();
// Stores the value bit for bit as the calling thread's errno.
KORVANE_API void SetLastError(uint32_t value);

// Ends the process with an assertion report; stays active in every build.
[[noreturn]] KORVANE_API void not_implemented_yet();

// A GUID in the Windows layout: the first three groups of the text form are
// stored little-endian, the last 8 bytes in text order. Other code reads and
// writes these records as raw bytes, so the layout must not drift.
struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  unsigned char Data4[8];
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the fields hold their groups little-endian only on a little-endian host");
static_assert(sizeof(_GUID) == 16, "_GUID is 16 bytes without gaps");
static_assert(offsetof(_GUID, Data1) == 0 && offsetof(_GUID, Data2) == 4 &&
                  offsetof(_GUID, Data3) == 6 && offsetof(_GUID, Data4) == 8,
              "_GUID fields sit at the Windows offsets");

// Compare all 16 bytes.
KORVANE_API bool operator==(const _GUID& left, const _GUID& right);
KORVANE_API bool operator!=(const _GUID& left, const _GUID& right);

// Published GPT partition-type GUIDs. Globals of the global namespace are not
// mangled, so each is exported under its plain name. Two names break the
// _GUID / PARTITION_ pattern and are exported exactly so.
extern KORVANE_API const _GUID PARTITION_ENTRY_UNUSED_GUID;
extern KORVANE_API const _GUID PARTITION_SYSTEM_GUID;
extern KORVANE_API const _GUID PARTITION_LDM_METADATA_GUID;
extern KORVANE_API const _GUID PARTITION_BASIC_DATA_GUID;
extern KORVANE_API const _GUID PARTITION_MSFT_RESERVED_GUID;
extern KORVANE_API const _GUID PARTITION_VMFS_GPT_GUID;
extern KORVANE_API const _GUID PARTITION_VMKCORE_GPT_GUID;
extern KORVANE_API const _GUID PARTITION_LDM_DATA_GUID;
extern KORVANE_API const _GUID PARTITION_MSFT_RECOVERY_GUID;
extern KORVANE_API const _GUID PARTITION_IBM_GPFS_GUID;
// Same value as PARTITION_MSFT_RECOVERY_GUID.
extern KORVANE_API const _GUID PARTITION_WINRE_TOOLS_GUID;
extern KORVANE_API const _GUID PARTITION_MS_STORAGESPACE_PROTECTIVE;
extern KORVANE_API const _GUID PARTITION_BIOS_GRUB_GUID;
extern KORVANE_API const _GUID LEGACY_MBR_PARTITION_GUID;
extern KORVANE_API const _GUID PARTITION_RAID_GUID;
extern KORVANE_API const _GUID PARTITION_SWAP_GUID;
extern KORVANE_API const _GUID PARTITION_LVM_GUID;
extern KORVANE_API const _GUID PARTITION_RESERVED_GUID;
extern KORVANE_API const _GUID PARTITION_HPSERVICE_GUID;
extern KORVANE_API const _GUID PARTITION_APPLE_HFS_GUID;
extern KORVANE_API const _GUID PARTITION_APPLE_TV_RECOVERY_GUID;
