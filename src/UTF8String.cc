// CUtf8String: construction, appends and concatenation on raw bytes, and the
// conversions between its UTF-8 and wide, 16-bit and locale multibyte text.
#include "UTF8String.h"

#include <cstdlib>
#include <stdexcept>

static_assert(sizeof(wchar_t) == 4 && static_cast<wchar_t>(-1) < 0,
              "wide characters are taken as signed 32-bit values");

namespace {

const char* const kBadStream[] = {"bad utf8 stream 0", "bad utf8 stream 1", "bad utf8 stream 2",
                                  "bad utf8 stream 3", "bad utf8 stream 4", "bad utf8 stream 5"};

// By the number of continuation bytes: the first byte's marker and value bits,
// and the largest value of the form.
const uint32_t kLeadMarker[] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
const uint32_t kLeadValueBits[] = {0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
const int32_t kFormMax[] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};

// Continuation bytes announced by the first byte b; -1 when b cannot start a
// sequence (0x80-0xBF, 0xFE, 0xFF).
int Announced(uint32_t b) {
  if (b < 0x80) return 0;
  if (b < 0xC0) return -1;
  if (b < 0xE0) return 1;
  if (b < 0xF0) return 2;
  if (b < 0xF8) return 3;
  if (b < 0xFC) return 4;
  if (b < 0xFE) return 5;
  return -1;
}

// Hands each value of the text to store, first to last. Throws
// std::runtime_error with the failure text; the conversions catch it.
template <typename Store>
void Decode(const std::string& bytes, Store store) {
  const size_t n = bytes.size();
  const auto at = [&bytes](size_t k) -> uint32_t { return static_cast<unsigned char>(bytes[k]); };
  size_t i = 0;
  while (i < n) {
    const uint32_t b = at(i);
    const int announced = Announced(b);
    if (announced < 0) {
      // Skipped, unless it stands among the last two bytes.
      if (i + 2 < n) {
        ++i;
        continue;
      }
      throw std::runtime_error(kBadStream[0]);
    }
    const size_t follow = static_cast<size_t>(announced);
    if (i + follow >= n) throw std::runtime_error(kBadStream[follow]);
    // Whatever stands at a continuation position gives its low 6 bits.
    uint32_t value = b & kLeadValueBits[follow];
    for (size_t k = 1; k <= follow; ++k) value = (value << 6) | (at(i + k) & 0x3F);
    store(value);
    i += follow + 1;
  }
}

// Appends the form chosen by w's signed value.
void AppendWide(CUtf8String& out, wchar_t w) {
  const int32_t v = w;
  if (v <= kFormMax[0]) {
    out += static_cast<char>(v & 0xFF);  // a 0 byte appends nothing
    return;
  }
  int follow = 1;
  while (v > kFormMax[follow]) ++follow;
  out += static_cast<char>(kLeadMarker[follow] | static_cast<uint32_t>(v >> (6 * follow)));
  for (int shift = 6 * (follow - 1); shift >= 0; shift -= 6) {
    out += static_cast<char>(0x80 | ((v >> shift) & 0x3F));
  }
}

}  // namespace

CUtf8String::CUtf8String() = default;

CUtf8String::CUtf8String(uint32_t reserve) { m_str.reserve(reserve); }

// Deliberately rebuilt from the NUL-terminated view: a copy ends where the
// source's first NUL stands.
CUtf8String::CUtf8String(const CUtf8String& other) : m_str(other.m_str.c_str()) {}

CUtf8String::CUtf8String(const char* text) {
  if (text != nullptr) m_str = text;
}

CUtf8String::CUtf8String(const std::string& bytes) : m_str(bytes) {}

CUtf8String::CUtf8String(char c) { *this += c; }

CUtf8String::CUtf8String(const std::wstring& text) { FromWide(text, *this); }

CUtf8String::CUtf8String(const wchar_t* text) {
  if (text == nullptr) return;
  for (; *text != L'\0'; ++text) AppendWide(*this, *text);
}

CUtf8String::~CUtf8String() = default;

CUtf8String& CUtf8String::operator=(const CUtf8String& other) {
  m_str = other.m_str;
  return *this;
}

CUtf8String& CUtf8String::operator+=(const CUtf8String& other) {
  // A copy first, so that appending a string to itself doubles it.
  if (&other == this) {
    const std::string self(m_str);
    m_str += self;
  } else {
    m_str += other.m_str;
  }
  return *this;
}

CUtf8String& CUtf8String::operator+=(const std::string& bytes) {
  m_str += bytes;
  return *this;
}

CUtf8String& CUtf8String::operator+=(const char* text) {
  if (text != nullptr) m_str += text;
  return *this;
}

CUtf8String& CUtf8String::operator+=(char c) {
  const char pair[2] = {c, '\0'};
  return *this += static_cast<const char*>(pair);
}

CUtf8String CUtf8String::operator+(char c) const {
  CUtf8String result(*this);
  result += c;
  return result;
}

CUtf8String CUtf8String::operator+(const char* text) const {
  CUtf8String result(*this);
  result += text;
  return result;
}

bool CUtf8String::ToWide(std::wstring& out) const {
  out.clear();
  try {
    Decode(m_str, [&out](uint32_t value) { out.push_back(static_cast<wchar_t>(value)); });
  } catch (...) {  // a bad stream or an allocation failure alike
    return false;
  }
  return true;
}

std::wstring CUtf8String::ToWide() const {
  std::wstring out;
  if (!ToWide(out)) out.clear();
  return out;
}

bool CUtf8String::ToUCS2(std::vector<uint16_t>& out) const {
  out.clear();
  try {
    Decode(m_str, [&out](uint32_t value) { out.push_back(static_cast<uint16_t>(value)); });
  } catch (...) {
    return false;
  }
  return true;
}

std::string CUtf8String::ToMBCS() const {
  const std::wstring wide = ToWide();
  const size_t n = std::wcstombs(nullptr, wide.c_str(), 0);
  if (n == static_cast<size_t>(-1)) return std::string();
  std::vector<char> buffer(n + 1, '\0');
  std::wcstombs(buffer.data(), wide.c_str(), n + 1);
  return std::string(buffer.data());
}

CUtf8String& CUtf8String::FromWide(const std::wstring& in, CUtf8String& out) {
  out.clear();
  for (const wchar_t w : in) AppendWide(out, w);
  return out;
}

CUtf8String& CUtf8String::FromWide(const std::wstring& in) { return FromWide(in, *this); }

CUtf8String& CUtf8String::FromUCS2(const uint16_t* in, CUtf8String& out) {
  out.clear();
  if (in == nullptr) return out;
  // A unit up to 0xFFFF takes the same one- to three-byte form as a wide
  // character; surrogates are encoded one by one, never joined.
  for (; *in != 0; ++in) AppendWide(out, static_cast<wchar_t>(*in));
  return out;
}

CUtf8String CUtf8String::FromMBCS(const char* in) {
  if (in == nullptr) return CUtf8String();
  const size_t n = std::mbstowcs(nullptr, in, 0);
  if (n == static_cast<size_t>(-1)) return CUtf8String();
  std::vector<wchar_t> buffer(n + 1, L'\0');
  std::mbstowcs(buffer.data(), in, n + 1);
  return CUtf8String(buffer.data());
}
