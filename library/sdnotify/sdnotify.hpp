#pragma once
// Tells the service manager about the service's state through the datagram
// socket named by NOTIFY_SOCKET ("READY=1", "STOPPING=1"). Without that
// variable it does nothing, so the daemon runs the same outside systemd.
#include <string_view>

#include "library/errs/errs.hpp"

namespace sdnotify {

// Sends state; null when sent or when there is nobody to tell.
errs::Error Notify(std::string_view state);

}  // namespace sdnotify
