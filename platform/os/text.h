// Byte-exact text helpers of the packages (`PegarEntre`, `StrToStrArray`):
// markers and separators match as written, without regard to locale or case;
// and the one markup escaper of the reports and the load-test plan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

// The text between the first occurrence of `inicio` and the next occurrence of
// `fim` after it. Empty when `inicio` does not occur or a marker is empty;
// when `fim` does not follow, everything after `inicio` (so that maskers cut
// a secret that runs to the end of the text). Case-sensitive.
std::string PegarEntre(std::string_view texto, std::string_view inicio, std::string_view fim);

// Splits `texto` at every `separador`, keeping empty items: "a!!b!" gives
// {"a", "", "b", ""} and "" gives {""}. An empty separator gives the whole text.
std::vector<std::string> StrToStrArray(std::string_view texto, std::string_view separador);

// Appends `text` with the characters markup gives a meaning written as
// entities: & < > " and, when `apostrophe` (XML), ' as &apos;.
void AppendMarkupEscaped(std::string& out, std::string_view text, bool apostrophe);

}  // namespace platform::os
