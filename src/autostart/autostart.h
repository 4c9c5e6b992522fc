// Starting the host when the user logs on: registering the start, removing it, and reading
// back what is registered. One registration per user; a new one replaces the old.
#pragma once

#include <string>
#include <vector>

#include "core.h"

namespace tessaran::autostart {

// What the start at logon runs: a program by its absolute path, and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The program a start at logon runs for the host program at hostPath: on Windows the
// windowless launcher (tessaran-hostw.exe) beside it, which starts the host without a console
// window; elsewhere the host program itself.
std::string LauncherFor(const std::string& hostPath);

// Registers cmd for this user's logon (Windows: the per-user Run key; Linux: a systemd user
// unit enabled for the graphical session when a systemd user manager runs, else an XDG
// autostart entry). where names what was written, for the person.
Error Enable(const Command& cmd, std::string& where);
// Removes every registration Enable can make; no error when there is none.
Error Disable(std::string& where);
// The registered command line as the system will run it, or empty when none is registered.
std::string Registered();

}  // namespace tessaran::autostart
