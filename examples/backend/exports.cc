// The five C exports of libsarnwick.so. This is the library's boundary:
// every argument is checked and copied here, and no exception passes it.

#include "engine.h"
#include "sarnwick.h"

#define SARNWICK_EXPORT extern "C" __attribute__((visibility("default")))

using sarnwick::engine;

SARNWICK_EXPORT int setDllDirectory(const char* folder) {
  if (folder == nullptr) return SARNWICK_BAD_ARGUMENT;
  try {
    engine().setFolder(folder);
    return SARNWICK_REGISTERED;
  } catch (...) {
    return SARNWICK_INTERNAL_ERROR;
  }
}

SARNWICK_EXPORT int startSavingExecuteResult_CharStr() {
  try {
    engine().startSaving();
    return SARNWICK_REGISTERED;
  } catch (...) {
    return SARNWICK_INTERNAL_ERROR;
  }
}

SARNWICK_EXPORT int callAsyncFunction_CharStr(const char* name, const char* param,
                                              const char* callback) {
  if (name == nullptr || param == nullptr || callback == nullptr) return SARNWICK_BAD_ARGUMENT;
  try {
    // The caller's texts live only until we return.
    return engine().submit(sarnwick::Call{name, param, callback});
  } catch (...) {
    return SARNWICK_INTERNAL_ERROR;
  }
}

SARNWICK_EXPORT int stopAsyncEngine_CharStr() {
  try {
    engine().stop();
    return SARNWICK_OK;
  } catch (...) {
    return SARNWICK_INTERNAL_ERROR;
  }
}

SARNWICK_EXPORT int getAsyncExecuteResult_CharStr(char* buffer, int capacity, int* length) {
  if (buffer == nullptr || length == nullptr || capacity < 1) return SARNWICK_BAD_ARGUMENT;
  try {
    return engine().take(buffer, capacity, length);
  } catch (...) {
    return SARNWICK_INTERNAL_ERROR;
  }
}
