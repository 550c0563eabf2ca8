'use strict';
// Other native code finds the partition-type GUIDs in Korvane.node by their
// plain names, so they must sit in its dynamic symbol table as read-only
// 16-byte data.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { addonFile } = require('./harness');

const addon = addonFile();

const NAMES = [
  'PARTITION_ENTRY_UNUSED_GUID',
  'PARTITION_SYSTEM_GUID',
  'PARTITION_LDM_METADATA_GUID',
  'PARTITION_BASIC_DATA_GUID',
  'PARTITION_MSFT_RESERVED_GUID',
  'PARTITION_VMFS_GPT_GUID',
  'PARTITION_VMKCORE_GPT_GUID',
  'PARTITION_LDM_DATA_GUID',
  'PARTITION_MSFT_RECOVERY_GUID',
  'PARTITION_IBM_GPFS_GUID',
  'PARTITION_WINRE_TOOLS_GUID',
  'PARTITION_MS_STORAGESPACE_PROTECTIVE',
  'PARTITION_BIOS_GRUB_GUID',
  'LEGACY_MBR_PARTITION_GUID',
  'PARTITION_RAID_GUID',
  'PARTITION_SWAP_GUID',
  'PARTITION_LVM_GUID',
  'PARTITION_RESERVED_GUID',
  'PARTITION_HPSERVICE_GUID',
  'PARTITION_APPLE_HFS_GUID',
  'PARTITION_APPLE_TV_RECOVERY_GUID',
];

test('the 21 partition-type GUIDs are exported as read-only 16-byte data', () => {
  // Lines: address size type name
  const symbols = new Map();
  for (const line of execFileSync('nm', ['-D', '--defined-only', '-S', addon], { encoding: 'utf8' }).split('\n')) {
    const fields = line.trim().split(/\s+/);
    if (fields.length === 4) symbols.set(fields[3], { size: parseInt(fields[1], 16), type: fields[2] });
  }
  for (const name of NAMES) {
    assert.deepEqual(symbols.get(name), { size: 16, type: 'R' }, name);
  }
});
