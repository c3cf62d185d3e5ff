// UTF-8 text shared by every layer: one sequence decoded, a code point
// encoded, characters counted and cut. Pure functions, safe for concurrent use.
//
// Two rules, on purpose:
//  - Decode reads well-formed UTF-8 as Unicode's table of well-formed byte
//    sequences defines it: no overlong form, no surrogate, nothing above
//    U+10FFFF, no truncated sequence. Anything else is one maximal ill-formed
//    subpart, the part the usual decoders replace by one U+FFFD.
//  - Counting and cutting go by lead bytes: a character starts at each byte
//    that is not a continuation byte (10xxxxxx), so a multi-byte character
//    counts once and is never cut, a byte that cannot lead counts one, and a
//    stray continuation byte stays with the character before it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

struct Sequence {
  size_t size = 0;                     // bytes, at least 1
  std::optional<char32_t> code_point;  // none for an ill-formed subpart
};

// The sequence at the start of `text`, which must not be empty.
Sequence Decode(std::string_view text);

// Appends `code_point` (a scalar value: at most U+10FFFF, no surrogate) encoded.
void Append(std::string& out, char32_t code_point);

size_t CountCharacters(std::string_view text);

// The first `n` characters of `text` (all of it when it has fewer).
std::string_view FirstCharacters(std::string_view text, size_t n);

}  // namespace platform::utf8
