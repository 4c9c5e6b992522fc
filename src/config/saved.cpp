// config.json: where it lives and how it is read; the log file.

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

savedConfig loadSavedConfig(const std::string& path) {
  savedConfig c;
  std::string data;
  if (!platform::ReadFile(path, data)) return c;
  std::string_view text = data;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const protocol::JSONField fields[] = {
      {"signaling", &c.Signaling}, {"pin", &c.PIN},         {"code", &c.Code},   {"fps", &c.FPS},
      {"bitrate", &c.Bitrate},     {"encoder", &c.Encoder}, {"local", &c.Local}, {"port", &c.Port},
      {"logFile", &c.LogFile},     {"ask", &c.Ask},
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

std::string CheckSettings(const Settings& s, const savedConfig& saved, const std::string& path) {
  if (saved.PINUnreadable) {
    return fmt::format(
        "[config] \"pin\" in {} non è un testo (scrivere ad esempio \"pin\": \"1234\"): "
        "avvio annullato per non restare senza PIN",
        path);
  }
  if (s.Port < 1 || s.Port > 65535) {
    return fmt::format("Porta non valida: {} (ammessa da 1 a 65535)", s.Port);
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

bool SetupLogFile(const std::string& path) { return log::OpenFile(path); }

void CloseLogFile() { log::CloseFile(); }

}  // namespace tessaran::config
