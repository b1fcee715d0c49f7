// The one UTF-8 decoder and encoder that every reader and writer of text
// uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesk::platform {

// Decodes the UTF-8 sequence at the start of `s`: its length in bytes, with
// the code point stored in `cp` when given; 0 when `s` is empty or does not
// start with a valid sequence (a stray continuation byte, an overlong form,
// a surrogate, a value past U+10FFFF, or a sequence cut short). ASCII bytes
// are sequences of length 1.
size_t DecodeUTF8(std::string_view s, char32_t* cp = nullptr);

// True when all of `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// `s` for a message: each byte that is not part of a valid UTF-8 sequence as
// "\xNN" (two lowercase hex digits), all else unchanged.
std::string EscapeInvalidUTF8(std::string_view s);

// Appends the UTF-8 form of `cp`, which must be a Unicode scalar value (at
// most U+10FFFF and not a surrogate).
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace tesk::platform
