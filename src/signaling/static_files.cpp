#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "local_server.h"
#include "text.h"

namespace tessaran::signaling {

namespace fs = std::filesystem;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; plusIsSpace for query strings. False on a malformed escape.
bool unescape(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return true;
}

// Paths are UTF-8 on every platform.
fs::path utf8Path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string utf8String(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// True when p is base itself or lies below it (both canonical).
bool within(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), e = base.end();
  auto q = p.begin();
  for (; b != e; ++b, ++q) {
    if (q == p.end() || *q != *b) return false;
  }
  return true;
}

}  // namespace

std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string k, v;
    if (!unescape(pair.substr(0, eq), true, k)) continue;
    if (k != key) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, v)) continue;
    return v;
  }
  return {};
}

std::string ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  auto dot = path.rfind('.');
  auto slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = text::AsciiLower(path.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

StaticTarget ResolveStatic(const std::string& webDir, std::string_view target) {
  StaticTarget bad;
  bad.Status = 400;
  StaticTarget missing;
  missing.Status = 404;

  const auto q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  if (rawPath.empty() || rawPath.front() != '/') return bad;
  // Escaped separators and NULs would let a segment smuggle a path of its own.
  const std::string rawLower = text::AsciiLower(rawPath);
  for (std::string_view esc : {"%2f", "%5c", "%00"}) {
    if (rawLower.find(esc) != std::string::npos) return bad;
  }
  std::string path;
  if (!unescape(rawPath, false, path)) return bad;

  fs::path rel;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view seg = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      return bad;
    }
    // Dotfiles (.env, .git) are never part of the viewer.
    if (seg.front() == '.') return missing;
    rel /= utf8Path(seg);
  }

  std::error_code ec;
  const fs::path base = fs::canonical(utf8Path(webDir), ec);
  if (ec) return missing;
  const fs::path full = fs::canonical(base / rel, ec);
  if (ec || !within(base, full)) return missing;

  const auto st = fs::status(full, ec);
  if (ec) return missing;
  StaticTarget out;
  if (fs::is_directory(st)) {
    const fs::path index = fs::canonical(full / "index.html", ec);
    if (ec || !within(base, index) || !fs::is_regular_file(index, ec)) return missing;
    if (path.empty() || path.back() != '/') {
      out.Status = 301;
      // Relative, so that it also holds behind a proxy that maps the viewer under a prefix.
      const auto slash = rawPath.rfind('/');
      out.Location = std::string(rawPath.substr(slash + 1)) + "/";
      if (out.Location == "/") out.Location = "./";
      if (q != std::string_view::npos) out.Location += std::string(target.substr(q));
      return out;
    }
    out.File = utf8String(index);
    return out;
  }
  if (!fs::is_regular_file(st)) return missing;
  out.File = utf8String(full);
  return out;
}

}  // namespace tessaran::signaling
