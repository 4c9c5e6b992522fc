#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "protocol.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace tessaran::protocol;
namespace fs = std::filesystem;

TEST(HostCode, NormalizeAndFormat) {
  struct Case {
    std::string in;
    bool ok;
    std::string code;
  } cases[] = {
      {"123-456-789", true, "123456789"},
      {"123 456 789", true, "123456789"},
      {"012345678\r\n", true, "012345678"},
      {"a1b2c3d4e5f6g7h8i9", true, "123456789"},
      {"12345678", false, ""},
      {"1234567890", false, ""},
      {"", false, ""},
      // Full-width digits are not ASCII digits.
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97"
       "\xef\xbc\x98\xef\xbc\x99",
       false, ""},
      {"\xff"
       "123456789",
       true, "123456789"},
  };
  for (const Case& c : cases) {
    NormalizedCode n = NormalizeCode(c.in);
    EXPECT_EQ(n.ok, c.ok) << c.in;
    EXPECT_EQ(n.code, c.code) << c.in;
  }
  EXPECT_EQ(FormatCode("123456789"), "123-456-789");
  EXPECT_EQ(FormatCode(" 012 345 678 "), "012-345-678");
  EXPECT_EQ(FormatCode("abc"), "abc");
}

TEST(HostCode, GeneratedCodesHaveNineDigitsAndANonZeroFirstDigit) {
  std::set<char> firsts;
  for (int i = 0; i < 2000; i++) {
    CodeResult r = GenerateCode();
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.code.size(), 9u);
    ASSERT_TRUE(NormalizeCode(r.code).ok);
    ASSERT_GE(r.code[0], '1');
    firsts.insert(r.code[0]);
  }
  EXPECT_EQ(firsts.size(), 9u);  // every leading digit 1-9 turns up
}

class HostCodeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessaran-code-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* v : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "HOME", "APPDATA"}) {
      const char* old = std::getenv(v);
      saved_.push_back({v, old ? std::optional<std::string>(old) : std::nullopt});
    }
    Set("LOCALAPPDATA", dir_.string());
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) Set(k, v ? *v : "");
    fs::remove_all(dir_);
  }
  static void Set(const std::string& k, const std::string& v) {
#ifdef _WIN32
    _putenv_s(k.c_str(), v.c_str());
#else
    if (v.empty())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
#endif
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path File() const { return dir_ / "Tessaran" / "host_id.txt"; }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HostCodeFile, FirstRunCreatesTheFileAndLaterRunsReadIt) {
  CodeResult first = LoadOrCreateHostCode();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(Read(File()), first.code + "\n");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(File().parent_path().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
#endif
  EXPECT_EQ(LoadOrCreateHostCode().code, first.code);
}

TEST_F(HostCodeFile, HandEditedFileIsAcceptedAndABadOneReplaced) {
  fs::create_directories(File().parent_path());
  std::ofstream(File(), std::ios::binary) << "012 345 678\r\n";
  EXPECT_EQ(LoadOrCreateHostCode().code, "012345678");
  EXPECT_EQ(Read(File()), "012 345 678\r\n");  // only read, never rewritten

  std::ofstream(File(), std::ios::binary | std::ios::trunc) << "12345678\n";
  CodeResult r = LoadOrCreateHostCode();
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.code, "012345678");
  EXPECT_EQ(Read(File()), r.code + "\n");
}

// The installation's secret beside host_id.txt: private, kept across runs, and replaced when
// the file was damaged.
TEST_F(HostCodeFile, TheHostSecretIsKeptPrivatelyBesideTheCode) {
  const fs::path key = dir_ / "Tessaran" / "host_key.txt";
  CodeResult first = LoadOrCreateHostSecret();
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.code.size(), 32u);
  const std::string hex = Read(key);
  ASSERT_EQ(hex.size(), 65u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 64u);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(LoadOrCreateHostSecret().code, first.code);
  EXPECT_NE(LoadOrCreateHostSecret().code, LoadOrCreateHostCode().code);

  std::ofstream(key, std::ios::binary | std::ios::trunc) << hex.substr(0, 40) << "\n";
  CodeResult again = LoadOrCreateHostSecret();
  ASSERT_FALSE(again.err);
  EXPECT_NE(again.code, first.code);
  EXPECT_EQ(LoadOrCreateHostSecret().code, again.code);

  // Nowhere to keep it: a secret for this run, and the error that says so.
  fs::remove_all(dir_ / "Tessaran");
  std::ofstream(dir_ / "Tessaran") << "x";
  CodeResult unsaved = LoadOrCreateHostSecret();
  EXPECT_TRUE(unsaved.err);
  EXPECT_EQ(unsaved.code.size(), 32u);
}

TEST_F(HostCodeFile, UnwritableDirectoryStillYieldsACode) {
  // A file where the folder should be: the code cannot be stored.
  std::ofstream(dir_ / "Tessaran") << "x";
  CodeResult r = LoadOrCreateHostCode();
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(NormalizeCode(r.code).ok);
  EXPECT_FALSE(fs::is_directory(dir_ / "Tessaran"));
}

#ifndef _WIN32
TEST_F(HostCodeFile, WithoutLocalAppDataTheUserConfigDirectoryIsUsed) {
  Set("LOCALAPPDATA", "");
  Set("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  CodeResult r = LoadOrCreateHostCode();
  EXPECT_EQ(Read(dir_ / "xdg" / "Tessaran" / "host_id.txt"), r.code + "\n");

  Set("XDG_CONFIG_HOME", "relative/ignored");
  Set("HOME", (dir_ / "home").string());
  r = LoadOrCreateHostCode();
  EXPECT_EQ(Read(dir_ / "home" / ".config" / "Tessaran" / "host_id.txt"), r.code + "\n");

  // Nowhere to keep it: a fresh code each time, nothing written.
  Set("XDG_CONFIG_HOME", "");
  Set("HOME", "");
  r = LoadOrCreateHostCode();
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(NormalizeCode(r.code).ok);
}
#endif
