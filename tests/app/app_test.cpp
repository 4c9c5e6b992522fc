// The host program run as a child process: exit statuses, standard output and standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "config.h"
#include "protocol.h"
#include "startup.h"
#include "test_files.h"
#include "test_time.h"
#include "xvfb.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBin = TESSARAN_HOST_BIN;
const std::string kRule(60, '=');

// A running tessaran-host with its standard output and error captured. It is killed and
// reaped on every way out of a test.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const fs::path& cwd, const std::string& bin = kBin) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  bool Started() const { return pid_ > 0; }

  // Reads output until pred holds for standard output, or both pipes close, or the time is up.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + tessaran::testtime::Scaled(limit);
    while (!pred(out_)) {
      if (outFd_ < 0 && errFd_ < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      // poll skips a closed (negative) descriptor.
      pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        int& fd = i == 0 ? outFd_ : errFd_;
        char buf[4096];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    return true;
  }

  // Waits for the process to end (reading the rest of its output) and returns its exit status,
  // or -1 when it did not end normally in time.
  int Wait(std::chrono::milliseconds limit = 60s) {
    ReadUntil([](const std::string&) { return false; }, limit);
    auto deadline = std::chrono::steady_clock::now() + tessaran::testtime::Scaled(limit);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(10000);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

// The tests' own X server: the host refuses to start without a screen.
class Xvfb : public tessaran::testx::Xvfb {
 public:
  Xvfb() : tessaran::testx::Xvfb("1024x768x24") {}
  const std::string& Name() const { return Display(); }
};

// The program listens on fixed ports (8787 by default): where it may, each run of these tests
// takes a network namespace of its own (with loopback up), so that another program or another
// copy of this suite on the machine never holds the port it needs.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) == 0) {
      (void)std::system("ip link set lo up >/dev/null 2>&1");
    }
  }
};
const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

bool BannerDone(const std::string& out) {
  std::size_t n = 0;
  for (std::size_t p = out.find(kRule + "\n"); p != std::string::npos;
       p = out.find(kRule + "\n", p + 1))
    n++;
  return n >= 3;
}

// "YYYY/MM/DD HH:MM:SS " followed by the message and a line feed.
bool IsLogLine(std::string_view line, std::string_view message) {
  const std::string_view shape = "0000/00/00 00:00:00 ";
  if (line.size() != shape.size() + message.size() + 1 || line.back() != '\n') return false;
  for (std::size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  }
  return line.substr(shape.size(), message.size()) == message;
}

using tessaran::testfiles::ReadFile;

class App : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(xvfb_->Name().empty()) << xvfb_->Error();
    dir_ = fs::temp_directory_path() /
           ("tessaran-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "local");
    fs::create_directories(dir_ / "cwd");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"LOCALAPPDATA=" + (dir_ / "local").string(),
                                    "HOME=" + (dir_ / "home").string()};
    if (withDisplay_) env.push_back("DISPLAY=" + xvfb_->Name());
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    if (!path_.empty()) {
      env.push_back("PATH=" + path_);
    } else if (const char* path = std::getenv("PATH")) {
      env.push_back(std::string("PATH=") + path);
    }
    return env;
  }
  std::unique_ptr<Child> Start(const std::vector<std::string>& args,
                               const std::string& bin = kBin) {
    auto c = std::make_unique<Child>(args, Env(), dir_ / "cwd", bin);
    EXPECT_TRUE(c->Started());
    return c;
  }
  // Starts the host, waits for its banner, stops it with SIGINT; returns standard output.
  std::string BannerOf(const std::vector<std::string>& args, std::string* err = nullptr) {
    auto c = Start(args);
    EXPECT_TRUE(c->ReadUntil(BannerDone)) << c->Out() << c->Err();
    c->Signal(SIGINT);
    EXPECT_EQ(c->Wait(), 0) << c->Err();
    if (err) *err = c->Err();
    return c->Out();
  }
  void WriteConfig(const std::string& content) {
    fs::create_directories(dir_ / "local" / "Tessaran");
    std::ofstream(dir_ / "local" / "Tessaran" / "config.json", std::ios::binary) << content;
  }
  static std::string Line(const std::string& out, const std::string& label) {
    std::size_t p = out.find("  " + label);
    if (p == std::string::npos) return "";
    return out.substr(p, out.find('\n', p) - p);
  }

  static Xvfb* xvfb_;
  fs::path dir_;
  std::string path_;         // the child's PATH when set
  bool withDisplay_ = true;  // DISPLAY names the suite's Xvfb
  std::vector<std::string> extraEnv_;
};
Xvfb* App::xvfb_ = nullptr;

TEST_F(App, HelpListsEveryOptionAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto c = Start({flag});
    EXPECT_EQ(c->Wait(), 0);
    tessaran::config::Settings defaults;
    defaults.Config = (dir_ / "local" / "Tessaran" / "config.json").string();
    EXPECT_EQ(c->Err(), tessaran::config::Usage(kBin, defaults));
    EXPECT_EQ(c->Out(), "");
  }
}

TEST_F(App, BadOptionsExitTwoWithTheErrorAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\nUsage of "},
      {{"-fps", "sixty"}, "invalid value \"sixty\" for flag -fps: parse error\nUsage of "}};
  for (const Case& k : cases) {
    auto c = Start(k.args);
    EXPECT_EQ(c->Wait(), 2);
    EXPECT_EQ(c->Err().rfind(k.error, 0), 0u) << c->Err();
    EXPECT_NE(c->Err().find("  -web-dir string\n"), std::string::npos);
    EXPECT_EQ(c->Out(), "");
  }
}

TEST_F(App, InvalidCodeIsFatalBeforeAnythingIsPrinted) {
  for (const char* code : {"12345678", "1234567890"}) {
    auto c = Start({"-code", code});
    EXPECT_EQ(c->Wait(), 1);
    EXPECT_EQ(c->Out(), "");
    EXPECT_TRUE(IsLogLine(c->Err(), "Codice non valido: inserire esattamente 9 cifre")) << c->Err();
  }
  // A bad code from config.json is refused the same way.
  WriteConfig(R"({"code":"123"})");
  auto c = Start({});
  EXPECT_EQ(c->Wait(), 1);
  EXPECT_NE(c->Err().find("Codice non valido"), std::string::npos);
}

TEST_F(App, BannerInLocalModeWithAManualCode) {
  std::string out =
      BannerOf({"-code", "123 456 789", "-pin", "4321", "-port", "9100", "-encoder", "x264"});
  std::string want = kRule + "\n  Tessaran Host (" + tessaran::host::platformName() +
                     ") \xe2\x80\x94 Controllo Remoto P2P 60 fps\n" + kRule +
                     "\n"
                     "  Codice host : 123-456-789\n"
                     "  PIN accesso : ****\n"
                     "  Schermo     : 1024x768 @ 60 fps (x264, 10M)\n"
                     "  Viewer PC   : http://localhost:9100\n";
  for (const std::string& ip : tessaran::host::getLocalIPs()) {
    want += "  Viewer LAN  : http://" + ip + ":9100\n";
  }
  want += kRule + "\n";
  want += "  Per arrestare l'host premere Ctrl+C\n";
  want += "Tessaran Host arrestato.\n";
  EXPECT_EQ(out, want);
  // A manual code is never stored.
  EXPECT_FALSE(fs::exists(dir_ / "local" / "Tessaran" / "host_id.txt"));
}

TEST_F(App, FirstStartCreatesTheHostCodeAndTheSecondReusesIt) {
  std::string first = Line(BannerOf({"-port", "9102"}), "Codice host");
  fs::path file = dir_ / "local" / "Tessaran" / "host_id.txt";
  std::string content = ReadFile(file);
  ASSERT_EQ(content.size(), 10u);
  ASSERT_TRUE(content[0] >= '1' && content[0] <= '9' && content.back() == '\n') << content;
  ASSERT_TRUE(tessaran::protocol::NormalizeCode(content).ok) << content;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first, "  Codice host : " + content.substr(0, 3) + "-" + content.substr(3, 3) + "-" +
                       content.substr(6, 3));
  EXPECT_EQ(Line(BannerOf({"-port", "9102"}), "Codice host"), first);
}

TEST_F(App, SavedConfigurationAndItsPrecedence) {
  // Byte-order mark, fps 0 and a negative port ignored, a saved false beats the default.
  WriteConfig(
      "\xEF\xBB\xBF{\"fps\":0,\"port\":-1,\"local\":false,\"Bitrate\":\"8M\",\"pin\":\"ab\","
      "\"encoder\":\"nvenc\",\"signaling\":\"ws://127.0.0.1:9/ws\"}");
  std::string out = BannerOf({});
  EXPECT_EQ(Line(out, "Schermo"), "  Schermo     : 1024x768 @ 60 fps (nvenc, 8M)");
  EXPECT_EQ(Line(out, "Signaling"), "  Signaling   : ws://127.0.0.1:9/ws");
  EXPECT_EQ(Line(out, "PIN accesso"), "  PIN accesso : **");

  // The command line beats the file.
  out = BannerOf({"-local", "-signaling=", "-port", "9200", "-bitrate=14M", "-encoder=qsv"});
  EXPECT_EQ(Line(out, "Viewer PC"), "  Viewer PC   : http://localhost:9200");
  EXPECT_EQ(Line(out, "Schermo"), "  Schermo     : 1024x768 @ 60 fps (qsv, 14M)");

  // A string fps: the error is logged, fps falls back, the other keys still apply.
  WriteConfig(R"({"fps":"30","signaling":"ws://127.0.0.1:9/ws","encoder":"x264"})");
  std::string err;
  out = BannerOf({}, &err);
  EXPECT_EQ(Line(out, "Schermo"), "  Schermo     : 1024x768 @ 60 fps (x264, 10M)");
  EXPECT_EQ(Line(out, "Signaling"), "  Signaling   : ws://127.0.0.1:9/ws");
  EXPECT_TRUE(IsLogLine(err, "[config] Errore lettura " +
                                 (dir_ / "local" / "Tessaran" / "config.json").string() +
                                 ": json: cannot unmarshal string into field savedConfig.fps of "
                                 "type int"))
      << err;

  // An explicitly empty signalling URL beats the file's: local mode.
  out = BannerOf({"-signaling=", "-port=9201"});
  EXPECT_EQ(Line(out, "Viewer PC"), "  Viewer PC   : http://localhost:9201");

  // -config points at another file.
  std::ofstream(dir_ / "other.json") << R"({"encoder":"qsv"})";
  out = BannerOf({"-config", (dir_ / "other.json").string(), "-port", "9202"});
  EXPECT_EQ(Line(out, "Schermo"), "  Schermo     : 1024x768 @ 60 fps (qsv, 10M)");
}

TEST_F(App, BannerShowsTheDetectedEncoder) {
  // A fake ffmpeg whose NVIDIA probe succeeds and every other fails.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "ffmpeg");
    script << "#!/bin/sh\ncase \"$*\" in *h264_nvenc*) exit 0;; esac\nexit 1\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  path_ = bin.string();
  EXPECT_EQ(Line(BannerOf({"-port", "9104"}), "Schermo"),
            "  Schermo     : 1024x768 @ 60 fps (nvenc, 10M)");

  // No ffmpeg at all: the software encoder, and the banner says what is missing.
  fs::create_directories(dir_ / "empty");
  path_ = (dir_ / "empty").string();
  const std::string banner = BannerOf({"-port", "9104"});
  EXPECT_EQ(Line(banner, "Schermo"), "  Schermo     : 1024x768 @ 60 fps (x264, 10M)");
  EXPECT_EQ(Line(banner, "FFmpeg"),
            "  FFmpeg      : NON TROVATO \u2014 installare ffmpeg (apt install ffmpeg)");
}

// The arguments of a desktop entry's Exec value: the entry's own escapes undone, then split at
// spaces outside double quotes, where a backslash takes the next character as it is.
std::vector<std::string> DesktopExecArgs(const std::string& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); i++) {
    if (value[i] == '\\' && i + 1 < value.size()) i++;
    text += value[i];
  }
  std::vector<std::string> args;
  std::string arg;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      arg += text[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) args.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
      any = true;
    }
  }
  if (any) args.push_back(arg);
  return args;
}

std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

// Without a systemd user manager the start at logon is an XDG autostart entry; the host that
// the entry starts comes up with the registered options and logs to its file.
TEST_F(App, AutostartEntryStartsTheHostInTheBackgroundWithItsLog) {
  const fs::path entry = dir_ / "home" / ".config" / "autostart" / "tessaran-host.desktop";
  const fs::path log = dir_ / "local" / "Tessaran" / "tessaran-host.log";
  auto on = Start({"-autostart", "on", "-port", "9106", "-pin", "24 6$8", "-encoder", "x264"});
  EXPECT_EQ(on->Wait(), 0) << on->Err();
  EXPECT_NE(on->Out().find("Avvio automatico all'accesso attivato (avvio automatico XDG " +
                           entry.string() + ")"),
            std::string::npos)
      << on->Out();
  const std::string exec = LineStartingWith(ReadFile(entry), "Exec=");
  const std::vector<std::string> argv = DesktopExecArgs(exec);
  EXPECT_EQ(argv, (std::vector<std::string>{kBin, "-port=9106", "-pin=24 6$8", "-encoder=x264",
                                            "-log-file=" + log.string()}))
      << exec;
  ASSERT_FALSE(argv.empty());

  auto host = Start(std::vector<std::string>(argv.begin() + 1, argv.end()), argv[0]);
  const auto deadline = std::chrono::steady_clock::now() + tessaran::testtime::Scaled(60s);
  while (ReadFile(log).find("[host] Registrato su signaling con codice") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(ReadFile(log).find("[host] Registrato su signaling con codice"), std::string::npos)
      << ReadFile(log) << host->Err();
  host->Signal(SIGINT);
  EXPECT_EQ(host->Wait(), 0);
  EXPECT_EQ(host->Err(), "");

  auto off = Start({"-autostart", "off"});
  EXPECT_EQ(off->Wait(), 0);
  EXPECT_EQ(off->Out(), "Avvio automatico all'accesso disattivato\n");
  EXPECT_FALSE(fs::exists(entry));
}

// With a systemd user manager (its socket in the runtime folder) the start is a user unit that
// the graphical session wants, as "systemctl --user enable" makes it; "off" removes both.
TEST_F(App, AutostartUnitForASystemdUserSession) {
  const fs::path runtime = dir_ / "run";
  fs::create_directories(runtime / "systemd");
  std::ofstream(runtime / "systemd" / "private") << "";
  extraEnv_ = {"XDG_RUNTIME_DIR=" + runtime.string()};
  const fs::path units = dir_ / "home" / ".config" / "systemd" / "user";
  auto on = Start({"-autostart=on", "-log-file", "/tmp/a b%.log"});
  EXPECT_EQ(on->Wait(), 0) << on->Err();
  const std::string unit = ReadFile(units / "tessaran-host.service");
  EXPECT_EQ(LineStartingWith(unit, "ExecStart="), "\"" + kBin + "\" \"-log-file=/tmp/a b%%.log\"");
  EXPECT_EQ(LineStartingWith(unit, "WantedBy="), "graphical-session.target");
  const fs::path link = units / "graphical-session.target.wants" / "tessaran-host.service";
  EXPECT_EQ(fs::read_symlink(link), fs::path("../tessaran-host.service"));
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".config" / "autostart" / "tessaran-host.desktop"));

  auto off = Start({"-autostart", "off"});
  EXPECT_EQ(off->Wait(), 0);
  EXPECT_FALSE(fs::exists(units / "tessaran-host.service"));
  EXPECT_FALSE(fs::is_symlink(link));

  auto bad = Start({"-autostart", "si"});
  EXPECT_EQ(bad->Wait(), 1);
  EXPECT_NE(bad->Err().find("Valore non valido per -autostart: \"si\" (usare on oppure off)"),
            std::string::npos)
      << bad->Err();
}

TEST_F(App, PortInUseIsFatal) {
  auto first = Start({"-port", "9105", "-encoder", "x264"});
  ASSERT_TRUE(first->ReadUntil(BannerDone)) << first->Err();
  auto second = Start({"-port", "9105", "-encoder", "x264"});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(second->Out(), "");
  EXPECT_NE(second->Err().find("Errore server HTTP locale: "), std::string::npos) << second->Err();
  EXPECT_NE(second->Err().find("un altro Tessaran Host è già avviato su questo PC? Chiuderlo, "
                               "oppure avviare con -port e un'altra porta (es. -port 9106)"),
            std::string::npos)
      << second->Err();
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(App, InterruptAndTerminationEndWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto c = Start({"-code", "111222333", "-port", "9103", "-encoder", "x264", "-log-file",
                    (dir_ / "logs" / "host.log").string()});
    ASSERT_TRUE(c->ReadUntil(BannerDone)) << c->Err();
    c->Signal(sig);
    EXPECT_EQ(c->Wait(), 0) << sig;
    EXPECT_EQ(c->Err(), "");
    EXPECT_TRUE(
        c->Out().ends_with("  Per arrestare l'host premere Ctrl+C\nTessaran Host arrestato.\n"))
        << c->Out();
  }
}

TEST_F(App, LogFileReceivesLinesAppendedAndStderrStaysQuiet) {
  fs::path log = dir_ / "logs" / "sub" / "host.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "earlier line\n";
  auto c = Start({"-log-file", log.string(), "-code", "1"});
  EXPECT_EQ(c->Wait(), 1);
  EXPECT_EQ(c->Err(), "");
  std::string content = ReadFile(log);
  EXPECT_EQ(content.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(content.find("Codice non valido: inserire esattamente 9 cifre\n"), std::string::npos);

  // A new file in a new folder: 0755 folder, 0600 file.
  fs::path fresh = dir_ / "newlogs" / "host.log";
  auto d = Start({"-log-file", fresh.string(), "-code", "1"});
  EXPECT_EQ(d->Wait(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fresh.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(App, SettingsThatCannotWorkAreFatalWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    bool display;
    std::string message;
  } cases[] = {
      {{"-fps", "0"},
       true,
       "Frame rate non valido: 0 (usare un valore tra 1 e 240, ad esempio -fps 30)"},
      {{"-fps", "1000"},
       true,
       "Frame rate non valido: 1000 (usare un valore tra 1 e 240, ad esempio -fps 30)"},
      {{"-bitrate", "abc"},
       true,
       "Bitrate non valido: \"abc\" (usare la notazione di FFmpeg, ad esempio -bitrate 8M, 10M o "
       "14M)"},
      {{"-encoder", "x264"},
       false,
       "Nessuno schermo da condividere (0x0): serve un display X nella variabile DISPLAY (bash "
       "scripts/run ne avvia uno virtuale quando manca)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    withDisplay_ = c.display;
    auto child = Start(c.args);
    EXPECT_EQ(child->Wait(), 1);
    EXPECT_EQ(child->Out(), "");
    EXPECT_TRUE(IsLogLine(child->Err(), c.message)) << child->Err();
  }
  // The same from config.json.
  withDisplay_ = true;
  WriteConfig(R"({"bitrate":"10 M"})");
  auto child = Start({});
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Err().find("Bitrate non valido: \"10 M\""), std::string::npos) << child->Err();
}

// The HTTP status of "/" on the local server.
std::string StatusOfRoot(int port) {
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:" +
                    std::to_string(port) + "/";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(App, TheViewerIsFoundFromAnyFolderOrSaidToBeMissing) {
  // Next to the program (as built), where an installation puts it, and nowhere.
  const fs::path viewer = fs::path(kBin).parent_path() / "web-viewer";
  ASSERT_TRUE(fs::exists(viewer / "index.html")) << viewer;
  const fs::path installed = dir_ / "prefix" / "bin" / "tessaran-host";
  fs::create_directories(installed.parent_path());
  fs::copy_file(kBin, installed);
  fs::create_directories(dir_ / "prefix" / "share" / "tessaran");
  fs::copy(viewer, dir_ / "prefix" / "share" / "tessaran" / "web-viewer",
           fs::copy_options::recursive);
  const fs::path lonely = dir_ / "lonely" / "tessaran-host";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(kBin, lonely);

  struct Case {
    std::string bin;
    bool found;
  } cases[] = {{kBin, true}, {installed.string(), true}, {lonely.string(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    auto child = Start({"-port", "9106", "-encoder", "x264"}, c.bin);
    ASSERT_TRUE(child->ReadUntil(BannerDone)) << child->Err();
    EXPECT_EQ(Line(child->Out(), "Viewer      :").empty(), c.found) << child->Out();
    EXPECT_EQ(StatusOfRoot(9106), c.found ? "200" : "404");
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(child->Err().find("[host] Viewer web non trovato (nessun index.html in "),
              c.found ? std::string::npos : 20u)
        << child->Err();
  }
}

TEST_F(App, TheTitleShowsTheRealFrameRate) {
  std::string out = BannerOf({"-fps", "30", "-port", "9107", "-encoder", "x264"});
  EXPECT_NE(out.find("Controllo Remoto P2P 30 fps\n"), std::string::npos) << out;
  EXPECT_EQ(Line(out, "Schermo"), "  Schermo     : 1024x768 @ 30 fps (x264, 10M)");
}

}  // namespace

TEST_F(App, SettingsTheHostCannotRunWithAreFatal) {
  struct Case {
    std::vector<std::string> args;
    const char* config;  // nullptr: none
    const char* message;
  } cases[] = {
      {{"-port", "70000"}, nullptr, "Porta non valida: 70000 (ammessa da 1 a 65535)"},
      {{"-port", "0"}, nullptr, "Porta non valida: 0 (ammessa da 1 a 65535)"},
      {{"-port=-1"}, nullptr, "Porta non valida: -1 (ammessa da 1 a 65535)"},
      {{}, R"({"port":65536})", "Porta non valida: 65536 (ammessa da 1 a 65535)"},
      // A PIN of the wrong kind would leave the host open to anyone.
      {{}, R"({"pin":1234})", "non è un testo"},
      {{"-pin", "1"}, R"({"pin":["1234"]})", "non è un testo"},
      // Remote mode needs somewhere to register.
      {{"-local=false"}, nullptr, "Modalità remota senza servizio di signaling"},
      {{}, R"({"local":false})", "Modalità remota senza servizio di signaling"},
      {{"-ice-user", "u", "-ice-password", "p"}, nullptr, "indicare anche -ice-server"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    std::filesystem::remove(dir_ / "local" / "Tessaran" / "config.json");
    if (k.config) WriteConfig(k.config);
    auto c = Start(k.args);
    // A refusal comes at once; a host that started anyway is stopped at the limit.
    EXPECT_EQ(c->Wait(10s), 1);
    EXPECT_EQ(c->Out(), "");
    EXPECT_NE(c->Err().find(k.message), std::string::npos) << c->Err();
  }
}
