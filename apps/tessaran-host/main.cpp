#include "core.h"

int main() {
  tessaran::InterruptContext interrupt(tessaran::Context::Background());
  interrupt.Ctx()->Wait();
  return 0;
}
