// Where the running program lives and the files derived from its path.
// Every function is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace platform::os {

// Full path of the program's executable (/proc/self/exe, links resolved).
std::string ProgramPath();
// The folder of the program, with a trailing '/'.
std::string ProgramFolder();
// The executable's file name ("VemoExe").
std::string ProgramName();
// The program's settings file: its path with ".ini" appended ("VemoExe" → "VemoExe.ini").
std::string ProgramIniPath();
// The settings file that belongs to any program path, by the same rule.
std::string IniPathFor(std::string_view program_path);
// The one "temp" folder in the program folder, with a trailing '/'; created when
// missing. Throws std::system_error when it cannot be created.
std::string TempFolder();

// Makes the functions above answer as if the program lived in `folder` (its
// name kept): for a tool that works on another program folder's installation.
// Call at start, before other threads use them.
void SetProgramFolder(std::string folder);

// Makes the functions above answer as if the program were `program_path`.
// An empty path restores the real one.
void SetProgramPathForTest(std::string program_path);
// Keeps the program's name but moves it into `folder`. Empty restores.
void SetProgramFolderForTest(std::string folder);

}  // namespace platform::os
