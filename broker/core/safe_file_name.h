// File names built from outside text (cache keys, result parameters): one rule
// for every cache folder, so that no text names a file outside its folder and
// distinct texts never share a file.
//
//   std::string nome = "_";
//   AppendFileNamePart("a/b", nome);             // "_a%2Fb"
//   nome = FitFileName(std::move(nome), ".cache");
//
// A part keeps its text except for what a name must not hold, which is written
// as "%XX" (the byte in upper-case hex): '/', '\\', '%', '_' (callers join
// parts with it), control characters, and the dots of a run of two or more or
// at the part's end, so that no name holds ".." nor is "." or "..". Plain
// texts keep their names ("a", null and 3 give "_a_null_3.cache").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace broker::core {

// The longest file name the file systems we run on accept, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// Appends `text` to `name` escaped as above. Safe for concurrent use.
void AppendFileNamePart(std::string_view text, std::string& name);

// `stem` (built with AppendFileNamePart) + `extension`. When that is longer
// than kMaxFileNameBytes, the stem is cut after a whole character and followed
// by "%H" and the SHA-256 of the whole stem: no plain name holds "%H", so a
// hashed name never meets a plain one. Safe for concurrent use.
std::string FitFileName(std::string stem, std::string_view extension);

}  // namespace broker::core
