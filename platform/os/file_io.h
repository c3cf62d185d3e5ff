// Whole-file and descriptor work shared by the layers: writing every byte,
// publishing a complete file under a name only if nobody was first or in place
// of what was there, reading a whole file, and reading descriptors until their
// end or a deadline.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace platform::os {

// Writes all of `bytes` to `fd`, going on after interruptions and partial
// writes. Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes);

// Creates `path` holding `bytes` with `mode`, unless it exists: the bytes go to
// a temporary file in the same folder, are flushed to disk, and the file is
// linked into place, so nobody ever reads half a file and a file another
// process created meanwhile is kept. True when this call created it, false when
// the path existed. Throws std::system_error naming the path on failure (the
// temporary file is removed). Safe for concurrent use, also across processes.
bool CreateFileExclusive(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Puts a file holding `bytes` with `mode` at `path`, replacing what was there,
// in one rename: a reader, also in another process, sees the old file or the
// new one, never half of one. Throws std::system_error naming the path on
// failure (the temporary file is removed). Safe for concurrent use; of two
// racing calls the later rename stays.
void ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Reads the whole file at `path` into `bytes`. Returns 0, or the errno of the
// open or read that failed (ENOENT: no such file).
int ReadWholeFile(const std::string& path, std::string& bytes);

// One descriptor being read into a text.
struct ReadTarget {
  int fd = -1;
  std::string* sink = nullptr;
  bool ended = false;  // out: end of file reached (or a read error, see error)
  int error = 0;       // out: errno of a read or poll that failed
};

// Reads every target not ended until it reaches its end, `deadline` passes on
// `clock`, or its sink holds `max_bytes`. Checks the deadline after reading, so
// a writer that never pauses cannot hold the caller. True when every target
// ended. One thread at a time per target.
bool ReadUntil(std::span<ReadTarget> targets, Clock& clock, Clock::MonoTime deadline,
               size_t max_bytes = static_cast<size_t>(-1));

}  // namespace platform::os
