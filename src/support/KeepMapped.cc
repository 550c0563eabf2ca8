/*
 * Finds the file holding an address and pins it with RTLD_NODELETE.
 */
#include "KeepMapped.h"

#include <dlfcn.h>

void keepMapped(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return;
  (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
