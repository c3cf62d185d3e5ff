// The packages' default editor-frame table `DefaultControlClasses`: for each
// control kind (a position in the table) the class name of the frame that edits
// it in a generated form.
#pragma once

#include <string>
#include <string_view>

namespace product {

inline constexpr int kQuantControlClasses = 64;
// The class every position starts with.
inline constexpr std::string_view kControlClassPadrao = "TnFraCtrlEdit";

// The class at `index`. Throws std::out_of_range outside 0..kQuantControlClasses-1.
// Safe for concurrent use.
std::string DefaultControlClass(int index);
// Sets the class at `index`. Throws std::out_of_range as above,
// std::invalid_argument for an empty name. Safe for concurrent use.
void SetDefaultControlClass(int index, std::string_view classe);
// Puts every position back to kControlClassPadrao (tests).
void RestaurarDefaultControlClassesForTest();

// What a worker sets at Start: positions 4, 44 and 46 to "TnFraCtrlNDEdit",
// 45 and 47 to "TnFraCtrlDBEdit".
void AplicarControlClassesWorker();
// What the job server sets at Start: positions 4 and 46 to "TnFraCtrlNDEdit",
// 47 to "TnFraCtrlDBEdit".
void AplicarControlClassesJobServer();

}  // namespace product
