// How node control ends the program it runs in: after the answer of Reiniciar
// or Finalizar left, the program stops and, after a restart, starts again.
// The program implements it and hands it to node control once.
#pragma once

#include <string>
#include <vector>

namespace broker::pools {

// Thread rule: safe for concurrent use (node control calls it on HTTP threads).
class ProgramControl {
 public:
  virtual ~ProgramControl() = default;
  // Stops the program; once stopped, it starts again with `args`.
  virtual void Restart(std::vector<std::string> args) = 0;
  // Stops the program.
  virtual void Finish() = 0;
};

}  // namespace broker::pools
