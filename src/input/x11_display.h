// Private to the Linux side of the input module: connections to the X server. Includes Xlib,
// whose macros clash with names in our headers: include this last.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

namespace tessaran::input {

// A new connection to $DISPLAY, or null. X protocol errors never end the process; a lost
// connection sets *lost, and its owner closes it.
Display* openDisplay(std::atomic<bool>* lost);

}  // namespace tessaran::input
