#include "startup.h"

#include <fmt/format.h>

#include <filesystem>

namespace tessaran::host {
namespace {

namespace fs = std::filesystem;

fs::path PathFromUTF8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string PathToUTF8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Joins the elements with the platform separator and folds "." and ".." lexically.
std::string Join(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (std::string_view part : parts) {
    if (!part.empty()) p /= PathFromUTF8(part);
  }
  p = p.lexically_normal();
  if (p.empty()) return ".";
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return PathToUTF8(p);
}

}  // namespace

bool hasViewer(const std::string& dir) {
  std::error_code ec;
  fs::file_status st = fs::status(PathFromUTF8(dir) / "index.html", ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string checkFPS(std::int64_t fps) {
  if (fps >= 1 && fps <= 240) return "";
  return fmt::format("Frame rate non valido: {} (usare un valore tra 1 e 240, ad esempio -fps 30)",
                     fps);
}

std::string checkBitrate(const std::string& b) {
  // Digits, an optional fraction, an optional SI prefix (k, K, M, G) with an optional binary "i".
  std::size_t i = 0, digits = 0;
  bool nonZero = false;
  auto number = [&] {
    for (; i < b.size() && b[i] >= '0' && b[i] <= '9'; i++, digits++) nonZero |= b[i] != '0';
  };
  number();
  if (i < b.size() && b[i] == '.') {
    i++;
    number();
  }
  if (i < b.size() && std::string_view("kKMG").find(b[i]) != std::string_view::npos) {
    i++;
    if (i < b.size() && b[i] == 'i') i++;
  }
  if (digits > 0 && nonZero && i == b.size() && b[0] != '.') return "";
  return fmt::format(
      "Bitrate non valido: \"{}\" (usare la notazione di FFmpeg, ad esempio -bitrate 8M, 10M o "
      "14M)",
      b);
}

std::string checkScreen(int width, int height) {
  if (width > 0 && height > 0) return "";
  return fmt::format("Nessuno schermo da condividere ({}x{}): {}", width, height, noScreenHint());
}

std::string resolveWebDir(const std::string& webDir) {
  if (!webDir.empty()) return webDir;
  std::vector<std::string> candidates = {
      Join({"apps", "web-viewer"}),
      Join({"..", "web-viewer"}),
      Join({"..", "..", "apps", "web-viewer"}),
  };
  if (std::optional<std::string> exe = executableDir()) {
    candidates.push_back(Join({*exe, "web-viewer"}));
    candidates.push_back(Join({*exe, "..", "apps", "web-viewer"}));
    // Where an installation puts it: <prefix>/bin/tessaran-host, <prefix>/share/tessaran.
    candidates.push_back(Join({*exe, "..", "share", "tessaran", "web-viewer"}));
  }
  for (const std::string& c : candidates) {
    if (hasViewer(c)) return c;
  }
  return candidates.front();
}

std::string formatBanner(const BannerInfo& b) {
  const std::string rule(60, '=');
  std::string out;
  out += rule + "\n";
  out += fmt::format("  Tessaran Host ({}) \u2014 Controllo Remoto P2P {} fps\n", platformName(),
                     b.fps);
  out += rule + "\n";
  out += fmt::format("  Codice host : {}\n", b.displayCode);
  if (!b.pin.empty()) {
    // One star per character of the PIN (counted in UTF-8 characters).
    std::size_t chars = 0;
    for (unsigned char c : b.pin) chars += (c & 0xC0) != 0x80;
    out += fmt::format("  PIN accesso : {}\n", std::string(chars, '*'));
  } else {
    out += "  PIN accesso : (nessuno \u2014 solo rete locale/test)\n";
  }
  out += fmt::format("  Schermo     : {}x{} @ {} fps ({}, {})\n", b.width, b.height, b.fps,
                     b.encoder, b.bitrate);
  if (b.source.empty()) {
    out += fmt::format("  FFmpeg      : NON TROVATO \u2014 {}\n", noFFmpegHint());
  } else if (b.source == "gdigrab") {
    out += "  Cattura     : GDI (gdigrab) \u2014 Desktop Duplication non disponibile\n";
  }
  if (!b.local) {
    out += fmt::format("  Signaling   : {}\n", b.signalingURL);
  } else {
    out += fmt::format("  Viewer PC   : http://localhost:{}\n", b.port);
    for (const std::string& ip : b.ips) {
      out += fmt::format("  Viewer LAN  : http://{}:{}\n", ip, b.port);
    }
    if (b.viewerMissing) {
      out += "  Viewer      : MANCANTE \u2014 avviare con -web-dir <cartella apps/web-viewer>\n";
    }
  }
  out += rule + "\n";
  return out;
}

std::string listenFailureHint(std::int64_t port) {
  return fmt::format(
      "[host] La porta {} non è disponibile: un altro Tessaran Host è già avviato su questo PC? "
      "Chiuderlo, oppure avviare con -port e un'altra porta (es. -port {})",
      port, port < 65535 ? port + 1 : port - 1);
}

}  // namespace tessaran::host
