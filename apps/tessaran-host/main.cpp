// tessaran-host: offers this PC's screen to one remote viewer. Start-up settles the settings,
// the host code and the local server, prints the banner, then serves until interrupted.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "autostart.h"
#include "capture.h"
#include "config.h"
#include "core.h"
#include "input.h"
#include "protocol.h"
#include "signaling.h"
#include "startup.h"
#include "webrtcagent.h"

namespace {

using namespace tessaran;

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Registers ("on") or removes ("off") the start at logon. It runs this program with the options
// of this command line but -autostart, and with a log file: it has no console to write to.
Error applyAutostart(const config::Settings& s, const std::set<std::string>& explicitSet,
                     std::string& where) {
  if (s.Autostart == "off") return autostart::Disable(where);
  const std::optional<std::string> self = host::executablePath();
  if (!self) return Error("percorso del programma non trovato");
  autostart::Command cmd{autostart::LauncherFor(*self), config::ExplicitArgs(s, explicitSet)};
  if (explicitSet.count("log-file") == 0) {
    cmd.args.push_back("-log-file=" + (s.LogFile.empty() ? config::defaultLogPath() : s.LogFile));
  }
  return autostart::Enable(cmd, where);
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
  const config::savedConfig saved = config::loadSavedConfig(s.Config);
  config::Resolve(s, parsed.explicitSet, saved);
  if (std::string bad = config::CheckSettings(s, saved, s.Config, parsed.explicitSet);
      !bad.empty()) {
    log::Fatal(bad);
  }
  const auto iceServers = config::ResolveIceServers(s, parsed.explicitSet, saved, s.Config);

  // The start at logon. Asked for on the command line, it is registered or removed and the
  // program ends; set in config.json, it is registered when missing (an existing registration
  // keeps its options) or removed, at every start.
  const bool asked = parsed.explicitSet.count("autostart") > 0;
  if (!s.Autostart.empty() && (asked || s.Autostart == "off" || autostart::Registered().empty())) {
    std::string where;
    if (Error err = applyAutostart(s, parsed.explicitSet, where)) {
      if (asked) log::Fatalf("Avvio automatico non modificato: {}", err.Text());
      log::Printf("[autostart] Avvio automatico non modificato: {}", err.Text());
    } else if (asked) {
      writeStdout(s.Autostart == "on"
                      ? fmt::format("Avvio automatico all'accesso attivato ({})\n", where)
                      : fmt::format("Avvio automatico all'accesso disattivato\n"));
      return 0;
    }
  }

  // 3. The log file.
  const bool logFileOpen = !s.LogFile.empty() && config::SetupLogFile(s.LogFile);
  if (std::string warning = config::PINFileWarning(saved, s.Config); !warning.empty()) {
    log::Print(warning);
  }

  // The settings must be able to work: a clear message now rather than a black picture later.
  for (const std::string& problem : {host::checkFPS(s.FPS), host::checkBitrate(s.Bitrate)}) {
    if (!problem.empty()) log::Fatal(problem);
  }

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

  // 5. Encoder and screen source.
  const std::string encoder = capture::DetectEncoder(s.Encoder);
  const std::string source = capture::DetectScreenSource();
  if (source.empty()) {
    log::Printf("[capture] FFmpeg non trovato: {}", host::noFFmpegHint());
  } else {
    if (source == "gdigrab") {
      log::Print("[capture] Desktop Duplication non disponibile: cattura GDI (gdigrab)");
    }
    capture::UseScreenSource(source);
  }

  // 6. Screen.
  const input::ScreenSize screen = input::GetScreenSize();
  if (std::string problem = host::checkScreen(screen.Width, screen.Height); !problem.empty()) {
    log::Fatal(problem);
  }

  // 7. Interrupts: Ctrl+C and termination cancel this context.
  InterruptContext interrupt(Context::Background());

  // 8. Local mode: the built-in web-viewer and signalling server.
  const bool local = s.Signaling.empty() && s.Local;
  std::string signalingURL = s.Signaling;
  std::unique_ptr<signaling::HTTPServer> httpServer;
  // The installation's secret: with it the agent, and nobody else, holds the host slot of this
  // code, on the local server as on a shared relay.
  protocol::CodeResult secret = protocol::LoadOrCreateHostSecret();
  if (secret.code.empty()) {
    log::Fatalf("Impossibile generare la chiave dell'host: {}", secret.err.Text());
  }
  if (secret.err) {
    log::Printf(
        "[host] Chiave dell'host non salvata ({}): un relay che ha legato il codice a "
        "questo host lo rifiuterà dopo un riavvio",
        secret.err.Text());
  }
  bool viewerMissing = false;
  if (local) {
    const std::string hostKey = webrtcagent::HostKeyProof(secret.code, "127.0.0.1");
    const std::string webDir = host::resolveWebDir(s.WebDir);
    if (!host::hasViewer(webDir)) {
      viewerMissing = true;
      log::Printf(
          "[host] Viewer web non trovato (nessun index.html in {}): avviare con -web-dir e la "
          "cartella apps/web-viewer",
          webDir);
    }
    auto localServer =
        signaling::NewLocalServer(webDir, code, !s.PIN.empty(), encoder, screen.Width,
                                  screen.Height, static_cast<int>(s.FPS), {}, hostKey);
    httpServer = std::make_unique<signaling::HTTPServer>(fmt::format("0.0.0.0:{}", s.Port),
                                                         std::move(localServer));
    if (Error err = httpServer->ListenAndServe()) {
      log::Printf("Errore server HTTP locale: {}", err.Text());
      log::Fatal(host::listenFailureHint(s.Port));
    }
    // The shutdown task: once interrupted, stop the server with a 2-second deadline.
    httpServer->ShutdownOnCancel(interrupt.Ctx(), std::chrono::seconds(2));
    signalingURL = fmt::format("ws://127.0.0.1:{}/ws", s.Port);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }

  // 9. The banner.
  host::BannerInfo banner;
  banner.displayCode = protocol::FormatCode(code);
  banner.pin = s.PIN;
  banner.width = screen.Width;
  banner.height = screen.Height;
  banner.fps = s.FPS;
  banner.encoder = encoder;
  banner.bitrate = s.Bitrate;
  banner.local = local;
  banner.signalingURL = signalingURL;
  banner.port = s.Port;
  if (local) banner.ips = host::getLocalIPs();
  banner.viewerMissing = viewerMissing;
  banner.source = source;
  writeStdout(host::formatBanner(banner) + host::kStopHint);

  // 10. Serve viewers until interrupted.
  webrtcagent::Options opts;
  opts.SignalingURL = signalingURL;
  opts.Code = code;
  opts.PIN = s.PIN;
  opts.FPS = static_cast<int>(s.FPS);
  opts.Bitrate = s.Bitrate;
  opts.Encoder = encoder;
  opts.HostSecret = secret.code;
  opts.IceServers = iceServers;
  opts.CAFile = s.CAFile;
  opts.Ask = s.Ask;
  auto agent = webrtcagent::NewHostAgent(opts);
  agent->Run(interrupt.Ctx());
  agent.reset();  // the session and the notice on the screen end here

  // 11. Orderly end.
  interrupt.Release();
  writeStdout(host::kStoppedLine);
  if (logFileOpen) config::CloseLogFile();
  return 0;
}
