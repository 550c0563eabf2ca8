// CUtf8String: the module's byte-string value type for UTF-8 text and paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api.h"

// Holds bytes that are taken to be UTF-8 and never validated. The copy
// constructor and the NUL-terminated inputs stop at the first NUL; byte
// strings, appends of whole strings and assignment carry every byte.
//
// UTF-8 is read and written in its RFC 2279 form: one to six bytes, values up
// to 0x7FFFFFFF. Decoding lets continuation bytes and overlong forms pass and
// fails only on a sequence cut off by the end of the text, or on a byte that
// cannot start a sequence among the last two bytes (earlier ones are skipped).
// Encoding writes through the single-byte append, so a computed 0 byte is
// dropped.
class KORVANE_API CUtf8String {
 public:
  CUtf8String();
  explicit CUtf8String(uint32_t reserve);
  CUtf8String(const CUtf8String& other);
  CUtf8String(const char* text);          // NOLINT(google-explicit-constructor)
  CUtf8String(const std::string& bytes);  // NOLINT(google-explicit-constructor)
  explicit CUtf8String(char c);
  // As FromWide; the pointer form stops at the first 0 and takes null as empty.
  CUtf8String(const std::wstring& text);  // NOLINT(google-explicit-constructor)
  CUtf8String(const wchar_t* text);       // NOLINT(google-explicit-constructor)
  ~CUtf8String();

  CUtf8String& operator=(const CUtf8String& other);

  CUtf8String& operator+=(const CUtf8String& other);
  CUtf8String& operator+=(const std::string& bytes);
  CUtf8String& operator+=(const char* text);
  CUtf8String& operator+=(char c);

  CUtf8String operator+(char c) const;
  CUtf8String operator+(const char* text) const;

  const char* c_str() const { return m_str.c_str(); }
  bool empty() const { return m_str.empty(); }
  size_t length() const { return m_str.length(); }
  void clear() { m_str.clear(); }

  // Decoding. The output is emptied first; on false it holds what was decoded
  // before the failure. The by-value form gives an empty string on failure.
  bool ToWide(std::wstring& out) const;
  std::wstring ToWide() const;
  // Each value's low 16 bits: no surrogate pairs are formed.
  bool ToUCS2(std::vector<uint16_t>& out) const;
  // In the process locale's encoding, up to the first NUL; empty when the text
  // does not decode or the locale cannot represent a character.
  std::string ToMBCS() const;

  // Encoding. Each wide character is taken as a signed value: up to 0x7F
  // (negatives included) it is written as its low 8 bits.
  static CUtf8String& FromWide(const std::wstring& in, CUtf8String& out);
  CUtf8String& FromWide(const std::wstring& in);
  // Reads units up to the first 0; each unit is encoded by itself, so a
  // surrogate pair becomes two three-byte forms. Null gives an empty string.
  static CUtf8String& FromUCS2(const uint16_t* in, CUtf8String& out);
  // From the process locale's encoding; empty for an invalid sequence or null.
  static CUtf8String FromMBCS(const char* in);

  std::string m_str;
};
