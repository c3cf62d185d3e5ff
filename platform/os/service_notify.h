// Readiness and stop reports to the service manager (systemd's sd_notify
// protocol). Outside systemd, when NOTIFY_SOCKET is unset, every call does
// nothing. A service manager that cannot be told is no reason to fail a start
// or a stop, so the calls never throw. NOTIFY_SOCKET stays in the environment
// for the later calls. Safe to call from any thread.
#pragma once

#include <string_view>

namespace platform::os {

// "READY=1" and "MAINPID=<this process>". True when the message was sent;
// false outside systemd or when sending failed.
bool NotifyReady() noexcept;

// "STOPPING=1": the stop has begun.
bool NotifyStopping() noexcept;

// "STATUS=<text>", shown by `systemctl status`. Line breaks become blanks so
// the text cannot add other assignments to the message.
bool NotifyStatus(std::string_view text) noexcept;

}  // namespace platform::os
