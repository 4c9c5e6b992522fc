// The web folder's path resolution: whatever the request target, a file or folder it resolves
// to lies inside the web folder, also through symbolic links that point outside it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "local_server.h"

namespace fs = std::filesystem;

namespace {

// <tmp>/root/web is served; <tmp>/root/web-secret, <tmp>/root/outside.txt and links lead out.
struct Tree {
  fs::path web, webCanonical;
  Tree() {
    const fs::path root =
        fs::temp_directory_path() / ("tessaran-path-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(root);
    web = root / "web";
    fs::create_directories(web / "assets" / "deep");
    fs::create_directories(root / "web-secret");
    std::ofstream(web / "index.html") << "index";
    std::ofstream(web / "assets" / "app.js") << "js";
    std::ofstream(root / "web-secret" / "key.txt") << "secret";
    std::ofstream(root / "outside.txt") << "outside";
    fs::create_symlink(root / "outside.txt", web / "link-out.txt");
    fs::create_symlink(root / "web-secret", web / "assets" / "dir-out");
    fs::create_symlink("../../..", web / "assets" / "deep" / "up");
    fs::create_symlink(web / "assets" / "app.js", web / "link-in.js");
    fs::create_directories(web / "sub");
    fs::create_symlink(root / "outside.txt", web / "sub" / "index.html");
    webCanonical = fs::canonical(web);
  }
};

bool inside(const fs::path& base, const std::string& p) {
  const fs::path q(p);
  auto b = base.begin();
  auto i = q.begin();
  for (; b != base.end(); ++b, ++i) {
    if (i == q.end() || *i != *b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tree tree;
  const std::string target(reinterpret_cast<const char*>(data), size);
  const auto r = tessaran::signaling::ResolveStatic(tree.web.string(), target);
  if (r.Status != 200) {
    if (!r.File.empty()) std::abort();
    return 0;
  }
  // Served means exactly one file, and never one outside the web folder.
  if (r.File.empty() || !inside(tree.webCanonical, r.File)) std::abort();
  return 0;
}
