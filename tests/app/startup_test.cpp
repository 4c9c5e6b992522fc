#include "startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace tessaran::host;
namespace fs = std::filesystem;

TEST(Banner, LocalModeWithPin) {
  BannerInfo b;
  b.displayCode = "123-456-789";
  b.pin = "12\xc3\xa0";
  b.width = 1920;
  b.height = 1080;
  b.fps = 30;
  b.encoder = "x264";
  b.bitrate = "8M";
  b.local = true;
  b.port = 8787;
  b.ips = {"192.168.1.5", "10.0.0.2"};
  const std::string name = platformName();
  EXPECT_EQ(formatBanner(b),
            "============================================================\n"
            "  Tessaran Host (" +
                name +
                ") \xe2\x80\x94 Controllo Remoto P2P 30 fps\n"
                "============================================================\n"
                "  Codice host : 123-456-789\n"
                "  PIN accesso : ***\n"
                "  Schermo     : 1920x1080 @ 30 fps (x264, 8M)\n"
                "  Viewer PC   : http://localhost:8787\n"
                "  Viewer LAN  : http://192.168.1.5:8787\n"
                "  Viewer LAN  : http://10.0.0.2:8787\n"
                "============================================================\n");
}

TEST(Banner, SaysWhenTheViewerIsMissing) {
  BannerInfo b;
  b.local = true;
  b.port = 8787;
  b.viewerMissing = true;
  std::string out = formatBanner(b);
  EXPECT_NE(out.find("  Viewer PC   : http://localhost:8787\n"
                     "  Viewer      : MANCANTE \xe2\x80\x94 avviare con -web-dir <cartella "
                     "apps/web-viewer>\n"),
            std::string::npos)
      << out;
}

TEST(Checks, SettingsThatCannotWorkAreRefused) {
  struct Case {
    std::string bitrate;
    bool ok;
  } bitrates[] = {{"10M", true},  {"8M", true},      {"2.5M", true},  {"800k", true},
                  {"1Gi", true},  {"8000000", true}, {"abc", false},  {"", false},
                  {"0", false},   {"-5M", false},    {"10 M", false}, {"10MB", false},
                  {".5M", false}, {"1e6", false},    {"0.0M", false}, {"10Mbit", false}};
  for (const Case& c : bitrates) {
    std::string msg = checkBitrate(c.bitrate);
    EXPECT_EQ(msg.empty(), c.ok) << c.bitrate;
    if (!c.ok) {
      EXPECT_EQ(msg, "Bitrate non valido: \"" + c.bitrate +
                         "\" (usare la notazione di FFmpeg, ad esempio -bitrate 8M, 10M o 14M)");
    }
  }
  for (std::int64_t fps : {1, 30, 60, 240}) EXPECT_EQ(checkFPS(fps), "") << fps;
  for (std::int64_t fps : {0, -1, 241, 1000}) {
    EXPECT_EQ(checkFPS(fps), "Frame rate non valido: " + std::to_string(fps) +
                                 " (usare un valore tra 1 e 240, ad esempio -fps 30)");
  }
  EXPECT_EQ(checkScreen(1280, 720), "");
  EXPECT_EQ(checkScreen(0, 0),
            std::string("Nessuno schermo da condividere (0x0): ") + noScreenHint());
  EXPECT_NE(checkScreen(1280, 0), "");
}

TEST(Banner, RemoteModeWithoutPin) {
  BannerInfo b;
  b.displayCode = "012-345-678";
  b.fps = 60;
  b.encoder = "auto";
  b.bitrate = "10M";
  b.signalingURL = "";
  b.ips = {"10.0.0.2"};  // not shown in remote mode
  std::string out = formatBanner(b);
  EXPECT_NE(out.find("  PIN accesso : (nessuno \xe2\x80\x94 solo rete locale/test)\n"
                     "  Schermo     : 0x0 @ 60 fps (auto, 10M)\n"
                     "  Signaling   : \n"
                     "============================================================\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Viewer"), std::string::npos);
  // Every label's colon stands in the fifteenth column.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) == 0 && line.find(" : ") != std::string::npos) {
      EXPECT_EQ(line.find(':'), 14u) << line;
    }
  }
}

TEST(LocalIPs, DottedIPv4WithoutLoopback) {
  for (const std::string& ip : getLocalIPs()) {
    int parts = 0, a = -1, b = -1, c = -1, d = -1;
    char tail = 0;
    parts = std::sscanf(ip.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail);
    EXPECT_EQ(parts, 4) << ip;
    for (int v : {a, b, c, d}) EXPECT_TRUE(v >= 0 && v <= 255) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

#ifndef _WIN32
TEST(WebDir, GivenFolderThenCandidatesThenFallback) {
  EXPECT_EQ(resolveWebDir("/does/not/exist"), "/does/not/exist");

  fs::path root = fs::temp_directory_path() / ("tessaran-webdir-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "b");
  const fs::path old = fs::current_path();
  fs::current_path(root / "a" / "b");

  // Nothing anywhere (the test binary's folder holds no web-viewer): the relative fallback.
  EXPECT_EQ(resolveWebDir(""), "apps/web-viewer");

  // ../../apps/web-viewer
  fs::create_directories(root / "apps" / "web-viewer");
  std::ofstream(root / "apps" / "web-viewer" / "index.html") << "<html>";
  EXPECT_EQ(resolveWebDir(""), "../../apps/web-viewer");

  // ../web-viewer comes before it; an index.html that is a folder does not count.
  fs::create_directories(root / "a" / "web-viewer" / "index.html");
  EXPECT_EQ(resolveWebDir(""), "../../apps/web-viewer");
  fs::remove(root / "a" / "web-viewer" / "index.html");
  std::ofstream(root / "a" / "web-viewer" / "index.html") << "<html>";
  EXPECT_EQ(resolveWebDir(""), "../web-viewer");

  // apps/web-viewer first of all.
  fs::create_directories(root / "a" / "b" / "apps" / "web-viewer");
  std::ofstream(root / "a" / "b" / "apps" / "web-viewer" / "index.html") << "<html>";
  EXPECT_EQ(resolveWebDir(""), "apps/web-viewer");

  fs::current_path(old);
  fs::remove_all(root);
}
#endif
