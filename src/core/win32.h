// Small helpers that the Windows files of every module share: text between UTF-8 (the
// program's own) and UTF-16 (the system's), and the system's known folders. Only *_windows.cpp
// files include this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaran::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);

enum class KnownFolder { RoamingAppData, LocalAppData };
// The folder's path as the shell reports it for the current user, if it can.
std::optional<std::string> KnownFolderPath(KnownFolder folder);

}  // namespace tessaran::win32
