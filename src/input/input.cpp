// Portable part of the injection: the arithmetic that turns the viewer's input into records.
#include "input.h"

#include "input_platform.h"

namespace tessaran::input {}
