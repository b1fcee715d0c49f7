/*
 * Converts between UTF-8 bytes and code points. DecodeUTF8 does the checking for both ValidUTF8
 * and EscapeInvalidUTF8, which call it on the front of the remaining view, drop the bytes it
 * consumed and repeat until nothing is left. AppendUTF8 goes the other way and relies on its
 * caller for a valid code point.
 */
#include "internal/platform/utf8.h"

namespace tesk::platform {

size_t DecodeUTF8(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    if (cp != nullptr) *cp = c;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // Must come before byte(1) and later bytes are read, or a sequence cut short would be read past
  // the end of the view.
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  // For E2 82 AC, value goes from 0x2 to 0x82 to 0x20AC.
  for (size_t i = 1; i < len; ++i) value = (value << 6) | (byte(i) & 0x3F);
  if (cp != nullptr) *cp = value;
  return len;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = DecodeUTF8(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string EscapeInvalidUTF8(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (!s.empty()) {
    size_t n = DecodeUTF8(s);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      // Skipping a single byte lets decoding resume at the very next one, so E2 82 41 becomes
      // \xe2\x82A and the A survives.
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace tesk::platform
