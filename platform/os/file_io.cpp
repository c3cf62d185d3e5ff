/*
 * Writes files so that a reader never meets half of one, and reads files and descriptors while
 * going on after interrupted calls. CreateFileExclusive and ReplaceFile work alike: a temporary
 * file beside the target takes the bytes through WriteAll, gets its mode, is flushed, and only
 * then receives the final name, by link() in one and rename() in the other. ReadUntil polls
 * several descriptors together and keeps its progress in the ReadTarget entries, so a caller can
 * call again with the same ones.
 */
#include "platform/os/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace platform::os {

int WriteAll(int fd, std::string_view bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO; going on could loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    put += static_cast<size_t>(n);
  }
  return 0;
}

bool CreateFileExclusive(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600 until fchmod
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  int err = WriteAll(fd, bytes);
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  // err keeps the first failure and skips the later steps. The flush comes before link(), so the
  // name is not given to bytes still on their way to disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  bool made = false;
  if (err == 0) {
    // link() publishes the complete file or fails because someone was first.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      err = errno;
    }
  }
  ::unlink(tmp.c_str());
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot create " + path);
  return made;
}

void ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + path);
  int err = ::fchmod(fd, mode) == 0 ? WriteAll(fd, bytes) : errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path);
  }
}

int ReadWholeFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open returns before clear(), so bytes keeps its old content.
  if (fd < 0) return errno;
  bytes.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      const int err = n == 0 ? 0 : errno;
      ::close(fd);
      return err;
    }
  }
}

bool ReadUntil(std::span<ReadTarget> targets, Clock& clock, Clock::MonoTime deadline, size_t max_bytes) {
  std::vector<pollfd> fds;
  std::vector<ReadTarget*> open;
  for (;;) {
    fds.clear();
    open.clear();
    for (ReadTarget& t : targets) {
      // A full sink drops out here, so the room computed below is at least 1 and a read of 0 bytes
      // can only mean the end.
      if (t.ended || t.sink->size() >= max_bytes) continue;
      fds.push_back({t.fd, POLLIN, 0});
      open.push_back(&t);
    }
    if (open.empty()) {
      for (const ReadTarget& t : targets) {
        if (!t.ended) return false;
      }
      return true;
    }
    // A deadline already passed gives a timeout of 0: data that is waiting is still read once
    // before the call ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now()).count();
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left > 0 ? left : 0));
    if (ready < 0 && errno != EINTR) {
      for (ReadTarget* t : open) t->error = errno;
      return false;
    }
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ReadTarget& t = *open[i];
      char buffer[16384];
      const size_t room = max_bytes - t.sink->size();
      ssize_t n = ::read(t.fd, buffer, room < sizeof buffer ? room : sizeof buffer);
      if (n > 0) {
        t.sink->append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        t.ended = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        t.error = errno;
        t.ended = true;
      }
    }
    if (clock.Now() >= deadline) {
      for (const ReadTarget& t : targets) {
        if (!t.ended) return false;
      }
      return true;
    }
  }
}

}  // namespace platform::os
