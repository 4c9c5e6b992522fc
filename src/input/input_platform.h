// Private to the input module: the records handed to the platform seam.
#pragma once

namespace tessaran::input {}
