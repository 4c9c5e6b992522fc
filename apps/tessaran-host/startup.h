// Start-up helpers of the host program: the addresses shown in the banner, the web-viewer
// folder, the banner itself and the few platform details of a console program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaran::host {

// IPv4 addresses of the interfaces that are up and not loopback, in interface order.
std::vector<std::string> getLocalIPs();

// The web-viewer folder: webDir when given, else the first of apps/web-viewer,
// ../web-viewer, ../../apps/web-viewer, <exe dir>/web-viewer and <exe dir>/../apps/web-viewer
// that holds an index.html file, else apps/web-viewer.
std::string resolveWebDir(const std::string& webDir);
// True when dir holds the viewer's index.html.
bool hasViewer(const std::string& dir);

// Start-up checks of the settings: an empty text when the value can work, else the fatal
// message for the person starting the host.
std::string checkFPS(std::int64_t fps);          // 1 to 240 frames per second
std::string checkBitrate(const std::string& b);  // FFmpeg's notation: 8M, 2.5M, 800k, 8000000
std::string checkScreen(int width, int height);  // a screen to share

struct BannerInfo {
  std::string displayCode;  // the code in groups, "123-456-789"
  std::string pin;          // shown as one "*" per character
  std::int64_t width = 0, height = 0, fps = 0;
  std::string encoder, bitrate;
  bool local = false;
  std::string signalingURL;  // remote mode
  std::int64_t port = 0;     // local mode
  std::vector<std::string> ips;
  bool viewerMissing = false;  // local mode: no viewer folder was found
  // The capture source: a line says so when it is not the platform's first choice, or when
  // FFmpeg could not be started (empty).
  std::string source = "ddagrab";
};
// The console banner, every line ending in a line feed.
std::string formatBanner(const BannerInfo& b);
// The console line after the banner, and the one when the host has stopped.
inline constexpr const char* kStopHint = "  Per arrestare l'host premere Ctrl+C\n";
inline constexpr const char* kStoppedLine = "Tessaran Host arrestato.\n";
// What to do when the local server cannot listen on its port (usually: a host already runs).
std::string listenFailureHint(std::int64_t port);

// Platform details (startup_<platform>.cpp).
const char* platformName();
// What to do when there is no screen to share, for this platform's person.
const char* noScreenHint();
// What to do when FFmpeg cannot be started, for this platform's person.
const char* noFFmpegHint();
// The running executable's path, and its folder, when they can be found.
std::optional<std::string> executablePath();
std::optional<std::string> executableDir();
// The arguments after the program name, as UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);
// Makes the console show UTF-8 text.
void prepareConsole();

}  // namespace tessaran::host
