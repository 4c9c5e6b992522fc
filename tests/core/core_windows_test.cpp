// The core module's Windows seams: the log file (UTF-8 paths, missing directories, appending)
// and the console control handler behind the interrupt context.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "core.h"
#include "test_time.h"
#include "win32.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tlog = tessaran::log;
using tessaran::Context;
using tessaran::InterruptContext;

namespace {
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Utf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}
}  // namespace

TEST(WindowsLog, FileUnderNewDirectoriesWithAccentedNameAppends) {
  fs::path dir = fs::temp_directory_path() /
                 fs::path(u8"tessaran-log-\u00e8-" + std::u8string(u8"\U0001F600")) /
                 fmt::format("p{}", GetCurrentProcessId());
  fs::remove_all(dir.parent_path());
  fs::path file = dir / u8"registro \u00e0.log";

  ASSERT_TRUE(tlog::OpenFile(Utf8(file)));
  tlog::Print("[test] prima riga \xc3\xa8");
  tlog::CloseFile();
  ASSERT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(tlog::OpenFile(Utf8(file)));
  tlog::Printf("[test] seconda {}", 2);
  tlog::CloseFile();

  std::string all = ReadAll(file);
  std::regex shape(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[test\\] prima riga \xc3\xa8\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[test\\] seconda 2\n");
  EXPECT_TRUE(std::regex_match(all, shape)) << all;
  fs::remove_all(dir.parent_path());
}

TEST(WindowsLog, FileThatCannotBeOpenedKeepsStandardError) {
  // A directory of the same name stands where the file should be.
  fs::path dir =
      fs::temp_directory_path() / fmt::format("tessaran-log-dir-{}", GetCurrentProcessId());
  fs::create_directories(dir / "host.log");
  EXPECT_FALSE(tlog::OpenFile(Utf8(dir / "host.log")));
  fs::remove_all(dir);
}

TEST(WindowsLogDeathTest, FatalWritesTheLineAndExitsWithOne) {
  // GoogleTest's regular expressions on Windows know \\d but no repetition counts.
  EXPECT_EXIT(tlog::Fatal("Codice non valido"), ::testing::ExitedWithCode(1),
              "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Codice non valido\n$");
}

// Console control events reach only processes attached to a console; a test started with its
// output on pipes may have none, or one it shares. Each test that raises an event attaches this
// process to a console of its own first.
static void OwnConsole() {
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
}

TEST(WindowsInterrupt, CtrlCCancelsTheInterruptContextAndTheProcessGoesOn) {
  OwnConsole();
  auto parent = Context::WithCancel(Context::Background());
  InterruptContext interrupt(parent);
  EXPECT_FALSE(interrupt.Ctx()->Done());

  // The handler runs on a thread of the system's and only cancels the context.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  ASSERT_TRUE(interrupt.Ctx()->WaitFor(tessaran::testtime::Scaled(10s)));
  EXPECT_TRUE(interrupt.Ctx()->Err().Is(tessaran::ErrorKind::Canceled));
  EXPECT_FALSE(parent->Done());

  // A second event while the handler is still installed is absorbed as well.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  Sleep(200);
  interrupt.Release();
}

TEST(WindowsInterruptDeathTest, AfterReleaseCtrlCEndsTheProcessAgain) {
  constexpr int kStillRunning = 77;
  EXPECT_EXIT(
      {
        OwnConsole();
        {
          InterruptContext interrupt(Context::Background());
          interrupt.Release();
        }
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        Sleep(20000);
        std::exit(kStillRunning);
      },
      // The system's default handler ends the process (Windows with STATUS_CONTROL_C_EXIT,
      // Wine with 0); only a process that outlived the event reaches kStillRunning.
      [](int status) { return status != kStillRunning; }, "");
}

TEST(WindowsInterrupt, CancelledParentCancelsItAndReleaseIsIdempotent) {
  auto parent = Context::WithCancel(Context::Background());
  InterruptContext interrupt(parent);
  parent->Cancel();
  EXPECT_TRUE(interrupt.Ctx()->Done());
  interrupt.Release();
  interrupt.Release();
}

namespace tessaran {
namespace {

TEST(Win32Text, RoundTripsAndReplacesInvalidBytes) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
    std::string back;
  };
  const Case cases[] = {
      {"", L"", ""},
      {"ciao \xe2\x82\xac", L"ciao \u20ac", "ciao \xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", L"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {"a\xff", L"a\ufffd", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(win32::Narrow(win32::Widen(c.utf8)), c.back) << c.utf8;
  }
}

TEST(Win32Text, KnownFoldersAreAbsolute) {
  for (auto f : {win32::KnownFolder::RoamingAppData, win32::KnownFolder::LocalAppData}) {
    std::optional<std::string> dir = win32::KnownFolderPath(f);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->substr(1, 2), ":\\") << *dir;
  }
}

}  // namespace
}  // namespace tessaran
