// Where a node keeps the clones it started and counts their starts and ends:
// the reaper's state in the program, so that the reaper and the node give
// each clone's port back once, whichever sees its end first.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace broker::pools {

// Thread rule: safe for concurrent use.
class CloneRegistry {
 public:
  virtual ~CloneRegistry() = default;
  // Keeps the clone under its process id (names may repeat). A pid of 0 or
  // less or a port of 0 or less is ignored.
  virtual void RegistrarClone(std::string_view nome, int porta, pid_t pid) = 0;
  // The port of the clone registered with that process id, forgetting it; 0
  // when none is.
  virtual int DesregistrarClone(pid_t pid) = 0;
  virtual void ContarCloneIniciado() = 0;
  virtual void ContarCloneFinalizado() = 0;
};

}  // namespace broker::pools
