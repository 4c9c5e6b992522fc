// tessaran-host: offers this PC's screen to one remote viewer. Start-up settles the settings,
// the host code and the local server, prints the banner, then serves until interrupted.

#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "core.h"
#include "protocol.h"
#include "startup.h"

namespace {

using namespace tessaran;

// Step 5: the encoder to use for the requested one.
std::string chooseEncoder(const std::string& requested) { return requested; }

struct ScreenSize {
  std::int64_t width = 0, height = 0;
};
// Step 6: the size of the primary screen.
ScreenSize readScreenSize() { return {}; }

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  host::prepareConsole();
  const std::vector<std::string> args = host::commandLineArgs(argc, argv);
  const std::string program = argc > 0 && argv[0] ? argv[0] : "tessaran-host";

  // 1. The defaults, among them the path of config.json.
  config::Settings s;

  // 2. Command line, saved configuration, precedence.
  config::ParseResult parsed = config::ParseCommandLine(program, args, s);
  if (parsed.status != config::ParseResult::Ok) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    std::fflush(stderr);
    return parsed.ExitCode();
  }
  config::Resolve(s, parsed.explicitSet, config::loadSavedConfig(s.Config));

  // 3. The log file.
  const bool logFileOpen = !s.LogFile.empty() && config::SetupLogFile(s.LogFile);

  // 4. The host code.
  std::string code;
  if (!s.Code.empty()) {
    protocol::NormalizedCode n = protocol::NormalizeCode(s.Code);
    if (!n.ok) log::Fatal("Codice non valido: inserire esattamente 9 cifre");
    code = n.code;
  } else {
    protocol::CodeResult r = protocol::LoadOrCreateHostCode();
    if (r.err) log::Fatalf("Impossibile generare codice host: {}", r.err.Text());
    code = r.code;
  }

  // 5. Encoder.
  const std::string encoder = chooseEncoder(s.Encoder);

  // 6. Screen.
  const ScreenSize screen = readScreenSize();

  // 7. Interrupts: Ctrl+C and termination cancel this context.
  InterruptContext interrupt(Context::Background());

  // 8. Local mode: the built-in web-viewer and signalling server.
  const bool local = s.Signaling.empty() && s.Local;
  std::string signalingURL = s.Signaling;
  if (local) {
    signalingURL = fmt::format("ws://127.0.0.1:{}/ws", s.Port);
  }

  // 9. The banner.
  host::BannerInfo banner;
  banner.displayCode = protocol::FormatCode(code);
  banner.pin = s.PIN;
  banner.width = screen.width;
  banner.height = screen.height;
  banner.fps = s.FPS;
  banner.encoder = encoder;
  banner.bitrate = s.Bitrate;
  banner.local = local;
  banner.signalingURL = signalingURL;
  banner.port = s.Port;
  if (local) banner.ips = host::getLocalIPs();
  writeStdout(host::formatBanner(banner));

  // 10. Serve viewers until interrupted.
  interrupt.Ctx()->Wait();

  // 11. Orderly end.
  interrupt.Release();
  if (logFileOpen) config::CloseLogFile();
  return 0;
}
