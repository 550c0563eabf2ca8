// The listener's poll buffer: kResultCapacity bytes, all zero before each
// poll, so that a result without its NUL is read up to the first NUL and
// never into an earlier result's tail. A block of the pool when it can be
// had: a text that would take a block of that size anyway goes to V8 from
// where the backend wrote it, and a zeroed block takes its place.
#pragma once

class PollBuffer {
 public:
  // data() is null when there was no memory for it.
  PollBuffer() noexcept;
  ~PollBuffer();
  PollBuffer(const PollBuffer&) = delete;
  PollBuffer& operator=(const PollBuffer&) = delete;

  char* data() const { return m_pData; }
  // Whether the buffer is a block of the pool's largest class.
  bool pooled() const { return m_bPooled; }
  // The block with its text, for a string to own; a zeroed block takes its
  // place. Null, and the buffer unchanged, when the pool has none.
  char* handOver() noexcept;
  // After a result of the reported `length`: zeroes what the backend wrote,
  // unless the block went with the text.
  void clearAfter(int length) noexcept;

 private:
  char* m_pData = nullptr;
  bool m_bPooled = false;
  bool m_bHandedOver = false;
};
