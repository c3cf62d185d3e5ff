// The demonstration automation routine: what the product's automation
// routines (transmission monitors, OCR and the others the job server triggers)
// do in this stand-in. A run records itself, one line "<routine> executada"
// in the log "<log folder>FenwoDemo.log", and answers
// {"Sucesso":true,"Rotina":"<routine>"}.
//
//   RegistrarRotinasFenwoDemo({"TnDPFenwoLeituraOCR"}, clock);
//   ExecutarProcesso("TnDPFenwoLeituraOCR", params, false);   // one line in FenwoDemo.log
#pragma once

#include <span>
#include <string_view>

#include "platform/os/clock.h"

namespace product {

inline constexpr std::string_view kLogFenwoDemo = "FenwoDemo";

// Registers the demonstration as the process of each routine name (the
// automation catalogue's class names), its lines stamped on `clock`, which
// must outlive the registration. Safe for concurrent use.
void RegistrarRotinasFenwoDemo(std::span<const std::string_view> rotinas, platform::os::Clock& clock);

}  // namespace product
