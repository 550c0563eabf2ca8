// Keeps a loaded module in memory for the process's life.
#pragma once

// The host closes a module that a Worker loaded when that Worker ends,
// while a thread or a pending callback of ours may still run its code. One
// more reference to the file that holds `address`, never released, keeps it
// mapped.
void keepMapped(const void* address);
