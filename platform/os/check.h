// Invariants stated in code instead of in comments. CHECK holds in every
// build; DCHECK only in debug builds (NDEBUG unset), where it costs nothing in
// release: its condition is compiled there but never evaluated. A failed check
// writes "<file>:<line>: check failed: <condition>" to stderr and aborts; the
// log is a floor above and may be the thing that broke.
//
//   CHECK(fd >= 0);
//   DCHECK(!queue_.empty());  // the wait above ended on a non-empty queue
//
// For what the program cannot go on from, not for input that may be wrong.
#pragma once

namespace platform::os {

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition);

}  // namespace platform::os

#define CHECK(condition)                                                     \
  do {                                                                       \
    if (!(condition)) ::platform::os::CheckFailed(__FILE__, __LINE__, #condition); \
  } while (false)

#ifdef NDEBUG
#define DCHECK(condition)             \
  do {                                \
    if (false) (void)(condition);     \
  } while (false)
#else
#define DCHECK(condition) CHECK(condition)
#endif
