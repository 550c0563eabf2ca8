// The C interface of libsarnwick.so: the five exports the Korvane add-on
// calls, and the status values they answer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// What setDllDirectory and startSavingExecuteResult_CharStr answer on
// success; the add-on treats every other value as a failure.
#define SARNWICK_REGISTERED 88880199

// Our own status values. They stay clear of the add-on's 950 to 952, so a
// log reader can tell whose status it was.
enum SarnwickStatus {
  SARNWICK_OK = 0,
  SARNWICK_NOTHING_WAITING = 1,   // poll: no result is queued
  SARNWICK_BAD_ARGUMENT = 2,      // a null pointer or a capacity below 1
  SARNWICK_NOT_STARTED = 3,       // a call before result saving was switched on
  SARNWICK_BUSY = 4,              // too many calls waiting for a worker
  SARNWICK_BUFFER_TOO_SMALL = 5,  // poll: even the error report does not fit
  SARNWICK_INTERNAL_ERROR = 6,    // out of memory, no thread, or another failure
};

// Keeps the folder the library was loaded from; the "folder" function
// answers it.
int setDllDirectory(const char* folder);

// Switches result saving on: from now on calls are run and their results
// kept until they are polled.
int startSavingExecuteResult_CharStr(void);

// Queues one call of the function `name` with `param`; the result carries
// `callback` so that the caller can match it. All three texts are copied.
int callAsyncFunction_CharStr(const char* name, const char* param, const char* callback);

// Stops the workers and joins them; undelivered results are dropped. The
// library may be closed as soon as this returns. A later call starts the
// workers again.
int stopAsyncEngine_CharStr(void);

// Hands out the oldest queued result: its UTF-8 text and a NUL in `buffer`,
// and in `*length` its byte count with the NUL, never more than `capacity`.
// Answers SARNWICK_NOTHING_WAITING when no result is queued.
int getAsyncExecuteResult_CharStr(char* buffer, int capacity, int* length);

#ifdef __cplusplus
}
#endif
