#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core.h"

namespace fs = std::filesystem;
namespace tlog = tessaran::log;

namespace {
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
  std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[test\] thread \d line \d+ x{100}$)");
  int count = 0;
  for (std::string line; std::getline(lines, line); count++) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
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
