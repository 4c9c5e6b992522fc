// Small helpers that the Windows files of every module share: text between UTF-8 (the
// program's own) and UTF-16 (the system's), command lines, and the system's known folders. Only
// *_windows.cpp files include this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaran::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);

// The system's text for an error code (GetLastError, LSTATUS), "Windows error N" when it has
// none.
std::string ErrorText(unsigned long code);

// Appends one argument to a command line (after a space unless the line is empty), quoted so
// that the C runtime splits the line back into the same arguments.
void AppendArg(std::wstring& cmd, std::wstring_view arg);

enum class KnownFolder { RoamingAppData, LocalAppData };
// The folder's path as the shell reports it for the current user, if it can.
std::optional<std::string> KnownFolderPath(KnownFolder folder);

}  // namespace tessaran::win32
