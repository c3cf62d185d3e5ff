#include "platform/os/service_notify.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <string>

namespace platform::os {
namespace {

// sd_notify answers > 0 when sent, 0 without NOTIFY_SOCKET, < 0 on failure.
bool Send(const std::string& state) { return ::sd_notify(0, state.c_str()) > 0; }

}  // namespace

bool NotifyReady() noexcept {
  try {
    return Send("READY=1\nMAINPID=" + std::to_string(::getpid()));
  } catch (...) {  // out of memory for the text
    return false;
  }
}

bool NotifyStopping() noexcept {
  try {
    return Send("STOPPING=1");
  } catch (...) {
    return false;
  }
}

bool NotifyStatus(std::string_view text) noexcept {
  try {
    std::string state = "STATUS=";
    for (char c : text) state += (c == '\n' || c == '\r') ? ' ' : c;
    return Send(state);
  } catch (...) {
    return false;
  }
}

}  // namespace platform::os
