// The host's settings: command-line options, the saved configuration file (config.json), the
// rule that decides which of the two wins, and the log file.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace tessaran::config {

// The saved configuration, one JSON object in config.json (only ever read).
struct savedConfig {
  std::string Signaling{};
  std::string PIN{};
  std::string Code{};
  std::int64_t FPS = 0;
  std::string Bitrate{};
  std::string Encoder{};
  std::optional<bool> Local{};  // absent is different from false
  std::int64_t Port = 0;
  std::string LogFile{};
  std::string Autostart{};  // "on" or "off"
  std::optional<bool> Ask{};
  // "iceServers": a list of RTCIceServer objects ({"urls":[...],"username":...,"credential":
  // ...}), kept as its JSON text; empty when absent.
  std::string IceServers{};
  std::string CAFile{};  // "caFile"
  // "pin" is present but holds something other than a text: the host must not start, as it
  // would run without the PIN its owner meant to set.
  bool PINUnreadable = false;

  bool operator==(const savedConfig&) const = default;
};

// LOCALAPPDATA/Tessaran, else <home>/.config/tessaran, else ".". Creates nothing.
std::string defaultConfigDir();
// defaultConfigDir joined with "config.json".
std::string defaultConfigPath();

// Reads the file: a missing or unreadable file gives an empty record silently; a leading UTF-8
// byte-order mark is skipped; a decoding error is logged ("[config] Errore lettura ...") and
// the keys that decoded stay set.
savedConfig loadSavedConfig(const std::string& path);

// The settings, holding the built-in defaults until parsed and resolved.
struct Settings {
  std::string Config = defaultConfigPath();
  bool Local = true;
  std::int64_t Port = 8787;
  std::string Signaling{};
  std::string PIN{};
  std::string Code{};
  std::int64_t FPS = 60;
  std::string Bitrate = "10M";
  std::string Encoder = "auto";
  std::string WebDir{};
  std::string LogFile{};
  std::string Autostart{};  // "on", "off", or empty: leave the start at logon as it is
  // Every viewer waits for a click of the person at the PC.
  bool Ask = false;
  // ICE servers on the command line: comma-separated URLs, with one user name and password for
  // the TURN ones among them.
  std::string IceServer{};
  std::string IceUser{};
  std::string IcePassword{};
  // Extra trusted certificate authorities (PEM) for a "wss://" signalling service.
  std::string CAFile{};
};

// The outcome of parsing the command line.
struct ParseResult {
  enum Status { Ok, Help, Failed } status = Ok;
  // What to write on standard error for Help (the usage listing) and Failed (the error, then
  // the usage listing); the process then ends with ExitCode().
  std::string output{};
  // Names of the options that appeared on the command line.
  std::set<std::string> explicitSet{};
  // The arguments after the options, which the program ignores.
  std::vector<std::string> rest{};

  int ExitCode() const { return status == Help ? 0 : 2; }
};

// Parses the arguments after the program name into s. Options take one or two dashes, a value
// as the next argument or after "=", a boolean alone means true; parsing stops at the first
// argument that is not an option, or after "--". program names the program in the usage.
ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             Settings& s);
// The usage listing: every option, sorted by name, with its kind, help text and default.
std::string Usage(std::string_view program, const Settings& defaults);

// Applies the saved configuration to every option not given explicitly: a non-empty text, a
// number above zero or a present boolean in the file beats the default.
void Resolve(Settings& s, const std::set<std::string>& explicitSet, const savedConfig& saved);

// The options of explicitSet but "autostart" as arguments ("-name=value"), in the order of the
// usage listing: what a start at logon runs the program with.
std::vector<std::string> ExplicitArgs(const Settings& s, const std::set<std::string>& explicitSet);

// The log file of a host started at logon without -log-file: tessaran-host.log in
// defaultConfigDir.
std::string defaultLogPath();

// Settings the host cannot run with: a port outside 1-65535, an unreadable saved "pin", remote
// mode without a signalling URL, -ice-user or -ice-password without -ice-server, an autostart other
// than "on", "off" or empty. The text of the fatal log line, or empty when the settings are usable.
std::string CheckSettings(const Settings& s, const savedConfig& saved, const std::string& path,
                          const std::set<std::string>& explicitSet = {});

// The host's own ICE servers: -ice-server (each URL an entry, with -ice-user and -ice-password),
// else nothing when TESSARAN_ICE_SERVERS is set (the agent reads it), else config.json's
// "iceServers". Absent: the environment's or the built-in servers. A broken "iceServers" is
// logged ("[config] Errore lettura ...") and ignored.
std::optional<std::vector<protocol::IceServer>> ResolveIceServers(
    const Settings& s, const std::set<std::string>& explicitSet, const savedConfig& saved,
    const std::string& path);

// The warning for a saved file that holds a PIN others on this PC can read, with the command
// that makes it private; empty when the file is private or holds no PIN.
std::string PINFileWarning(const savedConfig& saved, const std::string& path);

// Sends the log to the file (directory 0755, file 0600, appended). False, and logging stays on
// standard error, when it cannot be opened. The orderly end closes it with CloseLogFile.
bool SetupLogFile(const std::string& path);
void CloseLogFile();

}  // namespace tessaran::config
