#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core.h"

namespace fs = std::filesystem;
namespace tlog = tessaran::log;

namespace {
// "YYYY/MM/DD HH:MM:SS " followed by the message.
bool HasDatePrefix(const std::string& line, const std::string& message) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + message.size()) return false;
  for (std::size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                        : line[i] != shape[i]) {
      return false;
    }
  }
  return line.compare(shape.size(), std::string::npos, message) == 0;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Log, LinesCarryTheDatePrefixAndStayWholeAcrossThreads) {
  fs::path dir = fs::temp_directory_path() / ("tessaran-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path file = dir / "sub" / "host.log";
  ASSERT_TRUE(tlog::OpenFile(file.string()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++)
        tlog::Printf("[test] thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  tlog::CloseFile();

  std::istringstream lines(ReadAll(file));
  int count = 0;
  for (std::string line; std::getline(lines, line); count++) {
    std::string message = line.size() > 20 ? line.substr(20) : "";
    ASSERT_EQ(message.rfind("[test] thread ", 0), 0u) << line;
    ASSERT_TRUE(HasDatePrefix(line, message)) << line;
    ASSERT_EQ(message.substr(message.size() - 101), " " + std::string(100, 'x')) << line;
  }
  EXPECT_EQ(count, 8 * 200);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A second open appends; earlier content stays.
  ASSERT_TRUE(tlog::OpenFile(file.string()));
  tlog::Print("[test] again");
  tlog::CloseFile();
  std::string all = ReadAll(file);
  EXPECT_NE(all.find("thread 0 line 0"), std::string::npos);
  EXPECT_NE(all.find("[test] again\n"), std::string::npos);
  fs::remove_all(dir);
}

TEST(Log, UnopenableFileKeepsStandardError) {
  EXPECT_FALSE(tlog::OpenFile("/proc/definitely/not/here.log"));
}

TEST(LogDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(tlog::Fatal("Codice non valido"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Codice non valido\n$");
}

TEST(Log, ControlCharactersAndBrokenUTF8AreEscaped) {
  // Text from the network may try to start a forged line or steer the terminal.
  const struct {
    std::string in, out;
  } cases[] = {
      {"label\n2026/01/01 00:00:00 [host] Viewer autenticato",
       "label\\n2026/01/01 00:00:00 [host] Viewer autenticato"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"},
      {"csi \xc2\x9b and \x9b", "csi \\xc2\\x9b and \\x9b"},
      // C1 ends at U+009F; U+00A0 (no-break space) is text.
      {"\xc2\x80\xc2\x9f|\xc2\xa0", "\\xc2\\x80\\xc2\\x9f|\xc2\xa0"},
      {"ok: \xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "ok: \xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"one line\n", "one line"},
  };
  std::vector<std::string> lines;
  tlog::SetTestSink([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : cases) tlog::Printf("[webrtc] DataChannel aperto: {}", c.in);
  tlog::SetTestSink(nullptr);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(HasDatePrefix(lines[i], "[webrtc] DataChannel aperto: " + cases[i].out + "\n"))
        << lines[i];
  }
}
