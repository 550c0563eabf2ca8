// A result's text on its way to JavaScript. A large ASCII text stays in a
// block of the pool, which the host's string may take over with no copy;
// any other text is copied, and whether it is ASCII is found with the copy
// (the host then decodes no UTF-8 for it).
#pragma once

#include <cstddef>
#include <memory>

class PollBuffer;
class Waiter;

// An ASCII text of at least this many bytes becomes an external string.
// Below it, V8's own copy costs less than the external string's upkeep (an
// old-space object, freed only by a full collection).
#ifndef KORVANE_EXTERNAL_MIN_BYTES
#define KORVANE_EXTERNAL_MIN_BYTES (128 * 1024)
#endif
constexpr size_t kExternalTextMinBytes = KORVANE_EXTERNAL_MIN_BYTES;
// A copied text of at least this many bytes is copied into a block of the
// pool, not the heap: glibc gives the top of its heap back to the system
// as soon as the free space there passes 128 KiB, and then faults the pages
// in again for the next copy, once a result at these sizes.
constexpr size_t kPooledCopyMinBytes = 32 * 1024;

// Whether every byte is below 0x80.
bool isAsciiText(const char* text, size_t size);

class ResultText {
 public:
  ResultText() = default;
  // Worker thread: a copy of `size` bytes of `data`, in a block of the pool
  // from kPooledCopyMinBytes on while the pool has room. Throws
  // std::bad_alloc.
  ResultText(const char* data, size_t size);
  // Worker thread: the text the last poll left in `polled`, `size` bytes of
  // it. A large ASCII one that fills most of the buffer takes its block.
  // Throws std::bad_alloc.
  ResultText(PollBuffer& polled, size_t size);
  // Worker thread: whether a text of `size` bytes would be external but
  // finds the pool full of strings V8 has not collected yet (once a wait
  // has run out, not again until a block has come back); awaitRoom() then
  // waits a while for a block on the run's waiter, or until a stop.
  static bool mustWait(size_t size);
  static void awaitRoom(size_t size, const std::shared_ptr<Waiter>& waiter);
  ~ResultText();
  ResultText(ResultText&& other) noexcept;
  ResultText& operator=(ResultText&& other) noexcept;
  ResultText(const ResultText&) = delete;
  ResultText& operator=(const ResultText&) = delete;

  size_t size() const { return m_nSize; }
  // The bytes; null for an empty text.
  const char* data() const { return m_pData; }
  // Every byte below 0x80.
  bool ascii() const { return m_bAscii; }
  // A large ASCII text in a block of the pool: a host may take the block
  // for a string of its own (takeBlock).
  bool external() const { return m_bExternal; }
  // Large, but the pool had no room: the host is to collect garbage.
  bool poolWasFull() const { return m_bPoolFull; }
  // An external text's block and its class, for the host's string to give
  // back to the pool; the text is empty afterwards.
  char* takeBlock(int& blockClass) noexcept;

 private:
  // Worker thread: the text copied from `data`, m_nSize bytes.
  void copy(const char* data);
  void release() noexcept;

  char* m_pData = nullptr;
  size_t m_nSize = 0;
  // The pool's size class of m_pData; -1: a plain heap copy.
  int m_nBlockClass = -1;
  // The block becomes the text of an external string.
  bool m_bExternal = false;
  // Large, but the pool had no room for it.
  bool m_bPoolFull = false;
  // Every byte below 0x80, found on the worker thread with the copy.
  bool m_bAscii = false;
};
