// tessaran-relay: the signalling service and the viewer's web server on a machine of its own
// (a server on the internet), with the relay code of the host's LAN server.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core.h"
#include "options.h"
#include "signaling.h"
#include "startup.h"

using namespace tessaran;

int main(int argc, char** argv) {
  host::prepareConsole();
  relay::Options opts;
  if (std::string err = relay::ParseOptions(host::commandLineArgs(argc, argv), opts);
      !err.empty()) {
    std::fprintf(stderr, "tessaran-relay: %s\n\n%s", err.c_str(), relay::HelpText().c_str());
    return 2;
  }
  if (opts.Help) {
    std::fputs(relay::HelpText().c_str(), stdout);
    return 0;
  }
  if (!opts.LogFile.empty() && !log::OpenFile(opts.LogFile)) {
    log::Printf("[relay] Impossibile aprire il file di log {}: il log resta sullo standard error",
                opts.LogFile);
  }

  const std::string webDir = host::resolveWebDir(opts.WebDir);
  if (!host::hasViewer(webDir)) {
    log::Printf("[relay] Viewer web non trovato (nessun index.html in {}): avviare con -web-dir",
                webDir);
  }
  signaling::Limits limits;
  limits.HostNames = opts.PublicNames;
  signaling::RelaySettings settings;
  settings.TrustedProxies = opts.TrustedProxies;
  settings.Turn.URLs = opts.TurnURLs;
  settings.Turn.Secret = opts.TurnSecret;
  const std::string stateDir = opts.StateDir.empty() ? relay::DefaultStateDir() : opts.StateDir;
  settings.BindingsFile = stateDir + "/host-codes.txt";
  settings.Bus = opts.Nats;
  settings.BusReplicas = opts.NatsReplicas;
  settings.BusMaxUnackedBytes = static_cast<std::size_t>(opts.NatsUnackedMB) << 20;
  Error err;
  auto server = signaling::NewRelayServer(webDir, limits, settings, err);
  if (!server) log::Fatalf("[relay] Avvio non riuscito: {}", err.Text());

  InterruptContext interrupt(Context::Background());
  std::vector<std::unique_ptr<signaling::HTTPServer>> listeners;
  signaling::HTTPSettings http;
  http.TLSCert = opts.TLSCert;
  http.TLSKey = opts.TLSKey;
  for (const auto& addr : opts.Listen) {
    auto l = std::make_unique<signaling::HTTPServer>(addr, server, http);
    if (Error e = l->ListenAndServe())
      log::Fatalf("[relay] Errore server su {}: {}", addr, e.Text());
    l->ShutdownOnCancel(interrupt.Ctx(), std::chrono::seconds(2));
    log::Printf("[relay] In ascolto su {}, porta {} ({}), viewer da {}", addr, l->Port(),
                opts.TLSCert.empty() ? "http e ws" : "https e wss", webDir);
    listeners.push_back(std::move(l));
  }
  if (!opts.PublicNames.empty()) {
    std::string names;
    for (const auto& n : opts.PublicNames) names += (names.empty() ? "" : ", ") + n;
    log::Printf("[relay] Nomi pubblici: {}", names);
  }
  // The secret itself is never written anywhere.
  if (!opts.TurnURLs.empty()) {
    log::Printf("[relay] Credenziali TURN a tempo per {} URL", opts.TurnURLs.size());
  }
  std::fputs("Relay avviato. Per arrestarlo: Ctrl+C (o SIGTERM).\n", stdout);
  std::fflush(stdout);

  interrupt.Ctx()->Wait();
  log::Print("[relay] Arresto in corso");
  listeners.clear();
  interrupt.Release();
  log::Print("[relay] Arrestato");
  log::CloseFile();
  return 0;
}
