// config.json: where it lives and how it is read; the checks of the resolved settings; the
// log file.

#include <cstdlib>

#include "config.h"
#include "config_platform.h"
#include "core.h"
#include "protocol.h"

namespace tessaran::config {

std::string defaultConfigDir() {
  std::string local = platform::Getenv("LOCALAPPDATA");
  if (!local.empty()) return platform::JoinPath(local, "Tessaran");
  std::string home = platform::HomeDir();
  if (home.empty()) return ".";
  return platform::JoinPath(platform::JoinPath(home, ".config"), "tessaran");
}

std::string defaultConfigPath() { return platform::JoinPath(defaultConfigDir(), "config.json"); }

std::string defaultLogPath() { return platform::JoinPath(defaultConfigDir(), "tessaran-host.log"); }

savedConfig loadSavedConfig(const std::string& path) {
  savedConfig c;
  std::string data;
  if (!platform::ReadFile(path, data)) return c;
  std::string_view text = data;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const protocol::JSONField fields[] = {
      {"signaling", &c.Signaling},
      {"pin", &c.PIN},
      {"code", &c.Code},
      {"fps", &c.FPS},
      {"bitrate", &c.Bitrate},
      {"encoder", &c.Encoder},
      {"local", &c.Local},
      {"port", &c.Port},
      {"logFile", &c.LogFile},
      {"iceServers", &c.IceServers, true},
      {"caFile", &c.CAFile},
      {"autostart", &c.Autostart},
      {"ask", &c.Ask},
  };
  if (Error err = protocol::DecodeJSONObject(text, "savedConfig", fields)) {
    log::Printf("[config] Errore lettura {}: {}", path, err.Text());
  }
  std::string pin;
  const protocol::JSONField pinField[] = {{"pin", &pin, true}};
  if (!protocol::DecodeJSONObject(text, "savedConfig", pinField)) {
    c.PINUnreadable = !pin.empty() && pin.front() != '"' && pin != "null";
  }
  return c;
}

std::string CheckSettings(const Settings& s, const savedConfig& saved, const std::string& path,
                          const std::set<std::string>& explicitSet) {
  if (saved.PINUnreadable) {
    return fmt::format(
        "[config] \"pin\" in {} non è un testo (scrivere ad esempio \"pin\": \"1234\"): "
        "avvio annullato per non restare senza PIN",
        path);
  }
  if (s.Port < 1 || s.Port > 65535) {
    return fmt::format("Porta non valida: {} (ammessa da 1 a 65535)", s.Port);
  }
  if (!s.Local && s.Signaling.empty()) {
    return "Modalità remota senza servizio di signaling: indicare -signaling wss://... (o "
           "\"signaling\" in config.json), oppure togliere -local=false per usare il server "
           "locale";
  }
  if ((explicitSet.count("ice-user") > 0 || explicitSet.count("ice-password") > 0) &&
      s.IceServer.empty()) {
    return "-ice-user e -ice-password valgono per i server di -ice-server: indicare anche "
           "-ice-server turn:host:porta";
  }
  if (!s.Autostart.empty() && s.Autostart != "on" && s.Autostart != "off") {
    return fmt::format("Valore non valido per -autostart: \"{}\" (usare on oppure off)",
                       s.Autostart);
  }
  return {};
}

std::string PINFileWarning(const savedConfig& saved, const std::string& path) {
  if (saved.PIN.empty() || !platform::ReadableByOthers(path)) return {};
  return fmt::format(
      "[config] Attenzione: {} contiene il PIN ed è leggibile da altri utenti di "
      "questo PC. Per renderlo privato: {}",
      path, platform::MakePrivateHint(path));
}

std::optional<std::vector<protocol::IceServer>> ResolveIceServers(
    const Settings& s, const std::set<std::string>& explicitSet, const savedConfig& saved,
    const std::string& path) {
  if (explicitSet.count("ice-server") > 0) {
    std::vector<protocol::IceServer> out;
    std::string_view list = s.IceServer;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item.empty()) continue;
      out.push_back(protocol::IceServer{{std::string(item)}, s.IceUser, s.IcePassword});
    }
    return out;
  }
  // Set, even empty: the agent takes the environment's list (tests run with none at all).
  if (std::getenv("TESSARAN_ICE_SERVERS") != nullptr) return std::nullopt;
  if (saved.IceServers.empty() || saved.IceServers == "null") return std::nullopt;
  std::vector<protocol::IceServer> list;
  if (Error err = protocol::DecodeIceServers(saved.IceServers, list)) {
    log::Printf("[config] Errore lettura {}: {}", path, err.Text());
    return std::nullopt;
  }
  return list;
}

bool SetupLogFile(const std::string& path) { return log::OpenFile(path); }

void CloseLogFile() { log::CloseFile(); }

}  // namespace tessaran::config
