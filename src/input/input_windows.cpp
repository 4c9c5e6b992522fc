// Win32 implementation of the injection seam.
#include <windows.h>

#include "input.h"
#include "input_platform.h"

namespace tessaran::input {

ScreenSize GetScreenSize() {
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

}  // namespace tessaran::input
