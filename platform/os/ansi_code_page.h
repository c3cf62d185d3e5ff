// The system's ANSI code page of the product's Windows installations
// (Windows-1252), for the services whose input passes through it on the way
// to the packages. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace platform::os {

// `utf8` converted to Windows-1252 and back: every character the code page
// holds comes back unchanged; any other character, and every ill-formed
// sequence (platform::utf8::Decode), becomes one '?', as Windows writes a
// character it cannot convert.
std::string ThroughAnsiCodePage(std::string_view utf8);

}  // namespace platform::os
