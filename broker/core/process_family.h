// Which processes are ours: the programs of the family, by the file name of
// their executable, and the role each plays. Every rule that asks "is this
// process one of ours" reads this one table.
//
//   if (IsCloneExecutable(p.exe_name)) ...          // a node's clone, or a node
//   const FamilyProgram* prog = ProgramOf(p.exe_name);
//
// Names compare without regard to ASCII case. The kernel keeps only the first
// 15 characters of a process's name, so the rules look at starts of names.
// Pure functions of their arguments: safe for concurrent use.
#pragma once

#include <span>
#include <string_view>

namespace broker::core {

enum class ProcessRole {
  kBroker,        // the broker itself
  kBrokerWorker,  // the broker's own worker executable
  kLoginHelper,   // the broker's login helper
  kApiWorker,     // the API worker: a node and its clones
  kJobServer,     // the job server
  kJobExecutor,   // the job server's executor (and controller)
};

struct FamilyProgram {
  std::string_view name;  // the executable's file name, without ".exe"
  // The product line; its first four letters mark its processes in the
  // checks that look at the line only.
  std::string_view line;
  ProcessRole role;
};

inline constexpr FamilyProgram kProcessFamily[] = {
    {"Pirel", "Pirel", ProcessRole::kBroker},          {"PirelExe", "Pirel", ProcessRole::kBrokerWorker},
    {"Keymo", "Keymo", ProcessRole::kLoginHelper},     {"VemoExe", "Vemo", ProcessRole::kApiWorker},
    {"Zolt", "Zolt", ProcessRole::kJobServer},         {"ZoltExe", "Zolt", ProcessRole::kJobExecutor},
};

// How many letters of a line's name mark its processes.
inline constexpr size_t kLetrasLinha = 4;
// How many letters of a program's name mark an executable that runs as clones.
inline constexpr size_t kLetrasClone = 7;

// The program whose whole name `file_name` starts with, the longest such name
// ("PirelExe" before "Pirel"); none for another program.
const FamilyProgram* ProgramOf(std::string_view file_name);

// Whether `file_name` is the program of `role` by its exact name, with or
// without ".exe".
bool IsProgram(std::string_view file_name, ProcessRole role);

// Whether `file_name` starts with the first kLetrasClone letters of an
// executable that runs as clones of a node: the broker's worker, the API
// worker and the job executor ("PIRELEX", "VEMOEXE", "ZOLTEXE").
bool IsCloneExecutable(std::string_view file_name);

// The line whose first kLetrasLinha letters `file_name` starts with, among
// `lines` (all lines when empty); "" when none.
std::string_view LineOf(std::string_view file_name, std::span<const std::string_view> lines = {});

}  // namespace broker::core
