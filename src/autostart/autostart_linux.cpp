// The start at logon on Linux: a systemd user unit that the graphical session wants, when a
// systemd user manager runs for this user; otherwise an XDG autostart entry, which desktop
// sessions without systemd start.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "autostart.h"

namespace tessaran::autostart {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit = "tessaran-host.service";
constexpr const char* kTarget = "graphical-session.target";

fs::path configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".config";
}

fs::path unitPath() { return configHome() / "systemd" / "user" / kUnit; }
fs::path wantsLink() {
  return configHome() / "systemd" / "user" / (std::string(kTarget) + ".wants") / kUnit;
}
fs::path desktopPath() { return configHome() / "autostart" / "tessaran-host.desktop"; }

// A systemd user manager runs for this user: its private socket is in the runtime folder.
bool systemdUserRuns() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  std::error_code ec;
  return fs::exists(fs::path(runtime) / "systemd" / "private", ec);
}

// ExecStart: every argument in double quotes with backslash and quote escaped; "%" and "$"
// doubled, as systemd expands them.
std::string systemdCommand(const Command& cmd) {
  std::string out;
  auto add = [&out](const std::string& arg) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : arg) {
      if (c == '\\' || c == '"') out += '\\';
      if (c == '%' || c == '$') out += c;
      out += c;
    }
    out += '"';
  };
  add(cmd.program);
  for (const std::string& a : cmd.args) add(a);
  return out;
}

// Exec of a desktop entry: every argument in double quotes, with quote, backquote, dollar and
// backslash escaped; then the entry's own escaping of backslashes, and "%" doubled.
std::string desktopCommand(const Command& cmd) {
  std::string out;
  auto add = [&out](const std::string& arg) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$') {
        out += "\\\\";
      } else if (c == '\\') {
        out += "\\\\\\";
      } else if (c == '%') {
        out += '%';
      }
      out += c;
    }
    out += '"';
  };
  add(cmd.program);
  for (const std::string& a : cmd.args) add(a);
  return out;
}

Error writeFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error(path.parent_path().string() + ": " + ec.message());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return Error(tmp.string() + ": scrittura non riuscita");
  }
  fs::rename(tmp, path, ec);
  if (ec) return Error(path.string() + ": " + ec.message());
  return {};
}

Error removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Error(path.string() + ": " + ec.message());
  return {};
}

// The value of the first "key=" line of the file, or empty.
std::string lineValue(const fs::path& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

}  // namespace

std::string LauncherFor(const std::string& hostPath) { return hostPath; }

Error Enable(const Command& cmd, std::string& where) {
  if (Error err = Disable(where)) return err;
  if (systemdUserRuns()) {
    const std::string unit =
        "[Unit]\n"
        "Description=Tessaran Host\n"
        "PartOf=" +
        std::string(kTarget) +
        "\n"
        "After=" +
        kTarget +
        "\n\n"
        "[Service]\n"
        "ExecStart=" +
        systemdCommand(cmd) +
        "\n"
        "Restart=on-failure\n"
        "RestartSec=5\n\n"
        "[Install]\n"
        "WantedBy=" +
        kTarget + "\n";
    if (Error err = writeFile(unitPath(), unit)) return err;
    // What "systemctl --user enable" does, without needing the manager to answer.
    std::error_code ec;
    fs::create_directories(wantsLink().parent_path(), ec);
    if (!ec) fs::create_symlink(fs::path("..") / kUnit, wantsLink(), ec);
    if (ec) return Error(wantsLink().string() + ": " + ec.message());
    where = "unit systemd utente " + unitPath().string();
    return {};
  }
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tessaran Host\n"
      "Comment=Controllo remoto di questo PC\n"
      "Exec=" +
      desktopCommand(cmd) +
      "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (Error err = writeFile(desktopPath(), entry)) return err;
  where = "avvio automatico XDG " + desktopPath().string();
  return {};
}

Error Disable(std::string& where) {
  for (const fs::path& p : {wantsLink(), unitPath(), desktopPath()}) {
    if (Error err = removeFile(p)) return err;
  }
  where = unitPath().string() + ", " + desktopPath().string();
  return {};
}

std::string Registered() {
  std::error_code ec;
  if (fs::exists(unitPath(), ec) && fs::is_symlink(wantsLink(), ec)) {
    return lineValue(unitPath(), "ExecStart");
  }
  if (fs::exists(desktopPath(), ec)) return lineValue(desktopPath(), "Exec");
  return {};
}

}  // namespace tessaran::autostart
