// libFuzzer target for the CUtf8String conversions: each input is taken as
// UTF-8 text, as wide characters and as 16-bit units.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UTF8String.h"

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

namespace {

// The decoding rules told the other way round: by the first byte's leading
// one bits and the bytes left, to compare the conversions against.
bool ModelDecode(const std::string& bytes, std::vector<uint32_t>& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint32_t b = static_cast<unsigned char>(bytes[i]);
    const size_t left = bytes.size() - i;
    int ones = 0;
    while (ones < 8 && (b & (0x80u >> ones)) != 0) ++ones;
    if (ones == 1 || ones > 6) {
      if (left < 3) return false;
      ++i;
      continue;
    }
    const size_t length = ones == 0 ? 1 : static_cast<size_t>(ones);
    if (left < length) return false;
    uint32_t value = b & (0xFFu >> (ones + 1));
    for (size_t k = 1; k < length; ++k) {
      value = value << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3Fu);
    }
    out.push_back(value);
    i += length;
  }
  return true;
}

// Bytes FromWide writes for w: its form's length, or for w up to 0x7F one
// byte unless the low 8 bits are 0.
size_t EncodedLength(int32_t w) {
  if (w <= 0x7F) return (w & 0xFF) != 0 ? 1 : 0;
  if (w <= 0x7FF) return 2;
  if (w <= 0xFFFF) return 3;
  if (w <= 0x1FFFFF) return 4;
  if (w <= 0x3FFFFFF) return 5;
  return 6;
}

std::wstring WithoutZeros(const std::wstring& wide) {
  std::wstring out;
  for (const wchar_t w : wide) {
    if (w != 0) out.push_back(w);
  }
  return out;
}

void CheckDecoding(const std::string& bytes) {
  const CUtf8String text(bytes);
  std::wstring wide;
  std::vector<uint16_t> units;
  const bool ok = text.ToWide(wide);
  CHECK(text.ToUCS2(units) == ok);
  CHECK(units.size() == wide.size());
  std::vector<uint32_t> model;
  CHECK(ModelDecode(bytes, model) == ok);
  CHECK(model.size() == wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    CHECK(static_cast<uint32_t>(wide[i]) == model[i]);
    CHECK(units[i] == static_cast<uint16_t>(wide[i]));
  }
  CHECK(text.ToWide() == (ok ? wide : std::wstring()));
  if (!ok) {
    CHECK(text.ToMBCS().empty());
    return;
  }

  // Encode and decode: the characters come back less the 0s the encoder
  // drops, and encoding them again writes the same bytes.
  const CUtf8String encoded(wide);
  std::wstring back;
  CHECK(encoded.ToWide(back));
  CHECK(back == WithoutZeros(wide));
  CHECK(CUtf8String(back).m_str == encoded.m_str);

  // In a UTF-8 locale the C library writes the same forms up to the first 0
  // character, and refuses surrogates.
  const std::wstring head(wide.c_str());
  bool surrogate = false;
  for (const wchar_t w : head) surrogate = surrogate || (w >= 0xD800 && w <= 0xDFFF);
  const std::string mbcs = text.ToMBCS();
  CHECK(mbcs == (surrogate ? std::string() : CUtf8String(head).m_str));
  CHECK(CUtf8String::FromMBCS(mbcs.c_str()).m_str == mbcs);
}

// Text the C library takes as valid UTF-8 comes back byte for byte.
void CheckFromMbcs(const std::string& bytes) {
  const std::string head(bytes.c_str());
  const CUtf8String text = CUtf8String::FromMBCS(head.c_str());
  CHECK(text.empty() || text.m_str == head);
}

void CheckWideEncoding(const uint8_t* data, size_t size) {
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(&wide[0], data, wide.size() * sizeof(wchar_t));
  size_t length = 0;
  for (const wchar_t w : wide) length += EncodedLength(w);
  CUtf8String out("left over");
  CHECK(CUtf8String::FromWide(wide, out).length() == length);

  std::wstring positive(wide);
  for (wchar_t& w : positive) w &= 0x7FFFFFFF;
  const CUtf8String text(positive);
  std::wstring back;
  CHECK(text.ToWide(back));
  CHECK(back == WithoutZeros(positive));
  // The pointer form ends at the first 0.
  const CUtf8String head(positive.c_str());
  CHECK(head.m_str == CUtf8String(std::wstring(positive.c_str())).m_str);
}

void CheckUcs2Encoding(const uint8_t* data, size_t size) {
  // Exactly as long as the units and their 0, so a read past it is caught.
  std::vector<uint16_t> units(size / 2 + 1, 0);
  if (size >= 2) std::memcpy(units.data(), data, size / 2 * 2);
  CUtf8String text("left over");
  CUtf8String::FromUCS2(units.data(), text);
  std::vector<uint16_t> head;
  for (const uint16_t* u = units.data(); *u != 0; ++u) head.push_back(*u);
  std::vector<uint16_t> back;
  CHECK(text.ToUCS2(back));
  CHECK(back == head);
  std::wstring wide;
  CHECK(text.ToWide(wide));
  CHECK(wide.size() == head.size());
  for (size_t i = 0; i < head.size(); ++i) CHECK(static_cast<uint32_t>(wide[i]) == head[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    std::fprintf(stderr, "the C.UTF-8 locale is missing\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes: a read past the end of a long text lands
  // outside the allocation.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckDecoding(bytes);
  CheckFromMbcs(bytes);
  CheckWideEncoding(data, size);
  CheckUcs2Encoding(data, size);
  return 0;
}
