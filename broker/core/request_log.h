// The request log: a background writer that appends queued lines to
// "<temporary folder>PirelExeRequests.log" (UTF-8 with a byte-order mark, CR LF
// line ends, mode 0600), once a second, and moves the file into four numbered
// generations ("PirelExeRequests.1.log" .. ".4.log") once it has grown to
// 20 MiB after at least 100 lines.
//
//   RequestLogWriter log({.path = product::PegarDirTemp() + "PirelExeRequests.log"}, clock);
//   log.Append(request_text);  // masked, queued; never touches the disk
//   log.Stop();                // what was queued is written first
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace broker::core {

struct RequestLogOptions {
  std::string path;                               // generation 0
  uint64_t rotate_bytes = 20ull * 1024 * 1024;    // a file this large or larger moves to generation 1
};

// Thread rule: Append, Pending and Active are safe for concurrent use; Stop and
// the destructor belong to the owner. The file belongs to the writer thread
// alone; producers only touch the pending list, under its lock.
class RequestLogWriter {
 public:
  static constexpr std::string_view kFileName = "PirelExeRequests.log";
  static constexpr int kGenerations = 4;
  // The size is read only once a file has this many lines.
  static constexpr size_t kLinesBeforeSizeCheck = 100;
  static constexpr std::chrono::milliseconds kFlushPeriod{1000};

  // Starts the writer thread on `clock`, which must outlive this object. The
  // file is opened only when the first lines are written.
  RequestLogWriter(RequestLogOptions options, platform::os::Clock& clock);
  // Stop().
  ~RequestLogWriter();
  RequestLogWriter(const RequestLogWriter&) = delete;
  RequestLogWriter& operator=(const RequestLogWriter&) = delete;

  // Queues one request text as one line: passwords and tokens hidden
  // (LimparUrlInteira), and each CR and LF inside written as "\r" and "\n", so a
  // text cannot forge lines. False, and nothing queued, after Stop.
  bool Append(std::string_view text);

  // Ends the writer: the lines queued before the call are written, then the
  // file is closed. Idempotent.
  void Stop();

  bool Active() const;
  // Lines queued and not yet taken by the writer.
  size_t Pending() const;

  // Generation `n` of the log at `path`: the path itself for 0, else the name
  // with "." + n inserted before its extension ("a/x.log" gives "a/x.2.log").
  static std::string GenerationPath(const std::string& path, int n);

 private:
  void Run(std::stop_token stop);
  // Writes what is pending; throws on failure (those lines are lost).
  void Flush();
  void Open();
  void Close();
  void Rotate();

  const RequestLogOptions options_;
  platform::os::Clock& clock_;

  mutable platform::Mutex mu_;
  std::vector<std::string> pending_ GUARDED_BY(mu_);
  bool active_ GUARDED_BY(mu_) = true;

  // Writer thread only (and Stop after the thread has ended).
  int fd_ = -1;
  size_t lines_since_rotation_ = 0;

  std::jthread thread_;  // last: starts after the members above exist
};

}  // namespace broker::core
