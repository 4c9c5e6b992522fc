#include "config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace tessaran;
using namespace tessaran::config;
namespace fs = std::filesystem;

namespace {

void SetEnv(const char* k, const std::string& v) {
#ifdef _WIN32
  _putenv_s(k, v.c_str());
#else
  if (v.empty())
    ::unsetenv(k);
  else
    ::setenv(k, v.c_str(), 1);
#endif
}

ParseResult Parse(std::vector<std::string> args, Settings& s) {
  return ParseCommandLine("tessaran-host", args, s);
}

}  // namespace

TEST(CommandLine, AcceptsTheOptionForms) {
  Settings s;
  ParseResult r = Parse({"-pin", "1234", "--port=9000", "-local=false", "--fps", "0x1e",
                         "-signaling=", "-code=1=2", "rest", "-bitrate", "1M"},
                        s);
  ASSERT_EQ(r.status, ParseResult::Ok) << r.output;
  EXPECT_EQ(s.PIN, "1234");
  EXPECT_EQ(s.Port, 9000);
  EXPECT_FALSE(s.Local);
  EXPECT_EQ(s.FPS, 30);
  EXPECT_EQ(s.Signaling, "");
  EXPECT_EQ(s.Code, "1=2");
  EXPECT_EQ(s.Bitrate, "10M");  // parsing stopped at "rest"
  EXPECT_EQ(r.explicitSet,
            (std::set<std::string>{"pin", "port", "local", "fps", "signaling", "code"}));
  EXPECT_EQ(r.rest, (std::vector<std::string>{"rest", "-bitrate", "1M"}));

  // A boolean alone is true and does not take the next argument; "--" ends the options and a
  // lone "-" is not an option.
  Settings b;
  b.Local = false;
  r = Parse({"-local", "false", "-pin", "x"}, b);
  EXPECT_TRUE(b.Local);
  EXPECT_EQ(b.PIN, "");
  EXPECT_EQ(r.rest, (std::vector<std::string>{"false", "-pin", "x"}));
  Settings d;
  r = Parse({"--", "-pin", "x"}, d);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"-pin", "x"}));
  r = Parse({"-", "-pin", "x"}, d);
  EXPECT_EQ(d.PIN, "");
  EXPECT_TRUE(r.explicitSet.empty());

  // Integers in the usual bases; a value equal to the default is still explicit.
  struct IntCase {
    const char* in;
    std::int64_t want;
  } ints[] = {{"60", 60},   {"-5", -5},   {"+7", 7},       {"010", 8},
              {"0o17", 15}, {"0b101", 5}, {"1_000", 1000}, {"-9223372036854775808", INT64_MIN}};
  for (const IntCase& c : ints) {
    Settings n;
    r = Parse({"-fps", c.in}, n);
    ASSERT_EQ(r.status, ParseResult::Ok) << c.in << r.output;
    EXPECT_EQ(n.FPS, c.want) << c.in;
    EXPECT_EQ(r.explicitSet.count("fps"), 1u);
  }
}

TEST(CommandLine, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Status status;
    const char* firstLine;  // of the output
  } cases[] = {
      {{"-nope"}, ParseResult::Failed, "flag provided but not defined: -nope"},
      {{"--fps=abc"}, ParseResult::Failed, "invalid value \"abc\" for flag -fps: parse error"},
      {{"-port", "99999999999999999999"},
       ParseResult::Failed,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-fps", "08"}, ParseResult::Failed, "invalid value \"08\" for flag -fps: parse error"},
      {{"-fps", "1__0"}, ParseResult::Failed, "invalid value \"1__0\" for flag -fps: parse error"},
      {{"-local=maybe"},
       ParseResult::Failed,
       "invalid boolean value \"maybe\" for -local: parse error"},
      {{"-pin"}, ParseResult::Failed, "flag needs an argument: -pin"},
      {{"---pin"}, ParseResult::Failed, "bad flag syntax: ---pin"},
      {{"-=x"}, ParseResult::Failed, "bad flag syntax: -=x"},
      {{"-h"}, ParseResult::Help, "Usage of tessaran-host:"},
      {{"--help"}, ParseResult::Help, "Usage of tessaran-host:"},
      {{"-pin", "1", "-help=1"}, ParseResult::Help, "Usage of tessaran-host:"},
  };
  for (const Case& c : cases) {
    Settings s;
    ParseResult r = Parse(c.args, s);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
    EXPECT_NE(r.output.find("Usage of tessaran-host:\n  -ask\n"), std::string::npos);
    EXPECT_EQ(r.ExitCode(), c.status == ParseResult::Help ? 0 : 2);
  }
}

TEST(CommandLine, UsageListsEveryOptionSortedWithHelpAndDefault) {
  Settings s;
  s.Config = "/home/u/.config/tessaran/config.json";
  EXPECT_EQ(Usage("tessaran-host", s),
            "Usage of tessaran-host:\n"
            "  -ask\n"
            "    \tChiedi alla persona al PC di consentire ogni accesso remoto (pulsante "
            "\"Consenti\")\n"
            "  -autostart string\n"
            "    \tAvvio all'accesso dell'utente, senza console e con log su file: on o off\n"
            "  -bitrate string\n"
            "    \tBitrate video H.264 (es. 8M, 10M, 14M) (default \"10M\")\n"
            "  -ca-file string\n"
            "    \tFile PEM di autorità di certificazione aggiuntive per il signaling wss:// e i "
            "server TURN turns:\n"
            "  -code string\n"
            "    \tCodice Tessaran manuale a 9 cifre (default: persistente del PC)\n"
            "  -config string\n"
            "    \tPercorso file config.json persistente (default "
            "\"/home/u/.config/tessaran/config.json\")\n"
            "  -encoder string\n"
            "    \tEncoder video: auto, amf, nvenc, qsv, videotoolbox, x264 (default \"auto\")\n"
            "  -fps int\n"
            "    \tFrame rate cattura schermo (30 o 60) (default 60)\n"
            "  -ice-password string\n"
            "    \tPassword dei server TURN di -ice-server\n"
            "  -ice-server string\n"
            "    \tServer ICE, URL separati da virgola (stun:host:porta, "
            "turn:host:porta?transport=udp)\n"
            "  -ice-user string\n"
            "    \tUtente dei server TURN di -ice-server\n"
            "  -local\n"
            "    \tAvvia server locale integrato (Web Viewer + Signaling su LAN) (default true)\n"
            "  -log-file string\n"
            "    \tPercorso file di log (usato in modalità background)\n"
            "  -pin string\n"
            "    \tPIN opzionale per accesso immediato\n"
            "  -port int\n"
            "    \tPorta HTTP/WebSocket in modalità --local (default 8787)\n"
            "  -signaling string\n"
            "    \tURL WebSocket del Cloudflare Worker\n"
            "  -web-dir string\n"
            "    \tPercorso cartella apps/web-viewer\n");
  s.Config = "C:\\Users\\u\\AppData\\Local\\Tessaran\\config.json";
  EXPECT_NE(
      Usage("x", s).find(R"((default "C:\\Users\\u\\AppData\\Local\\Tessaran\\config.json"))"),
      std::string::npos);
}

class SavedConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessaran-config-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log::SetTestSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_ += line;
    });
  }
  void TearDown() override {
    log::SetTestSink({});
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& content) {
    fs::path p = dir_ / "config.json";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  std::string Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

  fs::path dir_;
  std::mutex mu_;
  std::string logged_;
};

TEST_F(SavedConfig, ReadsTheFileWithAByteOrderMarkAndKeysInAnyCase) {
  std::string path = Write(
      "\xEF\xBB\xBF{\"Signaling\":\"wss://x/ws\",\"PIN\":\"12\",\"code\":\"123456789\",\"fps\":30,"
      "\"bitrate\":\"8M\",\"encoder\":\"x264\",\"local\":false,\"port\":9000,"
      "\"LOGFILE\":\"/tmp/h.log\",\"other\":{\"a\":[1]}}\r\n");
  savedConfig c = loadSavedConfig(path);
  EXPECT_EQ(c, (savedConfig{.Signaling = "wss://x/ws",
                            .PIN = "12",
                            .Code = "123456789",
                            .FPS = 30,
                            .Bitrate = "8M",
                            .Encoder = "x264",
                            .Local = false,
                            .Port = 9000,
                            .LogFile = "/tmp/h.log"}));
  EXPECT_EQ(Logged(), "");
}

#ifndef _WIN32
// The host's own ICE servers: the command line, else the environment (left to the agent),
// else config.json; a broken list is logged and ignored.
TEST_F(SavedConfig, IceServersFromTheCommandLineTheEnvironmentOrTheFile) {
  const char* old = std::getenv("TESSARAN_ICE_SERVERS");
  const std::string oldValue = old ? old : "";
  ::unsetenv("TESSARAN_ICE_SERVERS");
  const std::string path =
      Write(R"({"iceServers":[{"urls":["turn:t.example:3478"],"username":"1700000000:1",)"
            R"("credential":"a/b+c="}],"caFile":"/etc/ca.pem"})");
  const savedConfig saved = loadSavedConfig(path);
  EXPECT_EQ(saved.CAFile, "/etc/ca.pem");

  Settings s;
  ParseResult r = Parse({}, s);
  Resolve(s, r.explicitSet, saved);
  EXPECT_EQ(s.CAFile, "/etc/ca.pem");
  auto got = ResolveIceServers(s, r.explicitSet, saved, path);
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      (std::vector<protocol::IceServer>{{{"turn:t.example:3478"}, "1700000000:1", "a/b+c="}}));

  Settings c;
  r = Parse({"-ice-server", "stun:s.example, turn:u.example:443?transport=tcp", "-ice-user",
             "1700000000:2", "-ice-password", "x/y+z=="},
            c);
  got = ResolveIceServers(c, r.explicitSet, saved, path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<protocol::IceServer>{
                      {{"stun:s.example"}, "1700000000:2", "x/y+z=="},
                      {{"turn:u.example:443?transport=tcp"}, "1700000000:2", "x/y+z=="}}));
  // Explicitly none at all.
  r = Parse({"-ice-server="}, c);
  got = ResolveIceServers(c, r.explicitSet, saved, path);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  ::setenv("TESSARAN_ICE_SERVERS", "", 1);
  EXPECT_FALSE(ResolveIceServers(s, {}, saved, path));
  ::unsetenv("TESSARAN_ICE_SERVERS");

  const std::string broken = Write(R"({"iceServers":{"urls":"stun:a"}})");
  EXPECT_FALSE(ResolveIceServers(s, {}, loadSavedConfig(broken), broken));
  EXPECT_NE(Logged().find("[config] Errore lettura " + broken + ": iceServers: non è una lista"),
            std::string::npos)
      << Logged();
  if (old) ::setenv("TESSARAN_ICE_SERVERS", oldValue.c_str(), 1);
}
#endif

TEST_F(SavedConfig, MissingOrUnreadableFileIsSilentlyEmpty) {
  EXPECT_EQ(loadSavedConfig((dir_ / "none.json").string()), savedConfig{});
  EXPECT_EQ(loadSavedConfig(dir_.string()), savedConfig{});  // a directory
  EXPECT_EQ(Logged(), "");
}

TEST_F(SavedConfig, ADecodingErrorIsLoggedAndTheOtherKeysStay) {
  std::string path = Write(R"({"pin":"7","fps":"30","port":8000,"local":"no","encoder":"qsv"})");
  savedConfig c = loadSavedConfig(path);
  EXPECT_EQ(c, (savedConfig{.PIN = "7", .Encoder = "qsv", .Port = 8000}));
  std::string line = Logged();
  ASSERT_NE(line.find(" [config] Errore lettura " + path +
                      ": json: cannot unmarshal string into field savedConfig.fps of type int\n"),
            std::string::npos)
      << line;

  // Not JSON at all: nothing decodes.
  c = loadSavedConfig(Write(R"({"pin":"7",)"));
  EXPECT_EQ(c, savedConfig{});
  EXPECT_NE(Logged().find("[config] Errore lettura"), Logged().rfind("[config] Errore lettura"));
}

TEST_F(SavedConfig, APinOfTheWrongKindIsMarkedUnreadable) {
  const struct {
    const char* json;
    bool unreadable;
  } cases[] = {
      {R"({"pin":1234})", true},    {R"({"PIN":true})", true},  {R"({"pin":{"a":"1"}})", true},
      {R"({"pin":"1234"})", false}, {R"({"pin":null})", false}, {R"({"fps":1})", false},
      {R"({"pin":)", false},  // not JSON: nothing decodes, logged like any other error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(loadSavedConfig(Write(c.json)).PINUnreadable, c.unreadable);
  }
}

#ifndef _WIN32
// A PIN that others on the PC can read is pointed out, with the command that makes it private.
TEST_F(SavedConfig, APINReadableByOthersIsWarnedAbout) {
  struct Case {
    const char* json;
    fs::perms perms;
    bool warned;
  } cases[] = {
      {R"({"pin":"1234"})", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
       true},
      {R"({"pin":"1234"})", fs::perms::owner_read | fs::perms::group_read, true},
      {R"({"pin":"1234"})", fs::perms::owner_read | fs::perms::owner_write, false},
      {R"({"fps":30})", fs::perms::owner_read | fs::perms::others_read, false},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.json);
    fs::permissions(path, c.perms);
    const std::string warning = PINFileWarning(loadSavedConfig(path), path);
    EXPECT_EQ(!warning.empty(), c.warned) << c.json << " " << static_cast<int>(c.perms);
    if (c.warned) {
      EXPECT_EQ(warning, "[config] Attenzione: " + path +
                             " contiene il PIN ed è leggibile da altri utenti di questo PC. Per "
                             "renderlo privato: chmod 600 '" +
                             path + "'");
    }
    fs::permissions(path, fs::perms::owner_all);
  }
}
#endif

TEST(Resolve, CommandLineThenSavedThenDefault) {
  savedConfig saved{.Signaling = "wss://saved",
                    .PIN = "1",
                    .Code = "111111111",
                    .FPS = 0,
                    .Bitrate = "8M",
                    .Encoder = "",
                    .Local = false,
                    .Port = -1,
                    .LogFile = "l.log"};
  Settings s;
  ParseResult r = Parse({"-signaling=", "-pin", "2", "-local"}, s);
  Resolve(s, r.explicitSet, saved);
  EXPECT_EQ(s.Signaling, "");  // explicitly empty beats the file
  EXPECT_EQ(s.PIN, "2");
  EXPECT_EQ(s.Code, "111111111");
  EXPECT_EQ(s.FPS, 60);  // 0 in the file is ignored
  EXPECT_EQ(s.Bitrate, "8M");
  EXPECT_EQ(s.Encoder, "auto");
  EXPECT_TRUE(s.Local);
  EXPECT_EQ(s.Port, 8787);  // negative in the file is ignored
  EXPECT_EQ(s.LogFile, "l.log");

  EXPECT_FALSE(s.Ask);

  Settings t;
  Resolve(t, {}, savedConfig{.Local = false, .Ask = true});
  EXPECT_FALSE(t.Local);  // a saved false beats the default true
  EXPECT_TRUE(t.Ask);
  Settings u;
  r = Parse({"-local=false"}, u);
  Resolve(u, r.explicitSet, savedConfig{.Local = true});
  EXPECT_FALSE(u.Local);
}

#ifndef _WIN32
TEST(DefaultConfigDir, LocalAppDataThenHomeThenCurrentDirectory) {
  const char* oldLocal = std::getenv("LOCALAPPDATA");
  const char* oldHome = std::getenv("HOME");
  std::string savedLocal = oldLocal ? oldLocal : "", savedHome = oldHome ? oldHome : "";

  SetEnv("LOCALAPPDATA", "/data/local/");
  EXPECT_EQ(defaultConfigDir(), "/data/local/Tessaran");
  EXPECT_EQ(Settings{}.Config, "/data/local/Tessaran/config.json");
  SetEnv("LOCALAPPDATA", "");
  SetEnv("HOME", "/home/u");
  EXPECT_EQ(defaultConfigDir(), "/home/u/.config/tessaran");
  SetEnv("HOME", "");
  EXPECT_EQ(defaultConfigDir(), ".");
  EXPECT_EQ(defaultConfigPath(), "config.json");

  SetEnv("LOCALAPPDATA", savedLocal);
  SetEnv("HOME", savedHome);
}
#endif
#ifdef _WIN32
TEST(DefaultConfigDir, LocalAppDataThenUserProfile) {
  SetEnv("LOCALAPPDATA", "C:\\data\\local\\");
  EXPECT_EQ(defaultConfigDir(), "C:\\data\\local\\Tessaran");
  SetEnv("LOCALAPPDATA", "");
  SetEnv("USERPROFILE", "C:\\Users\\u");
  EXPECT_EQ(defaultConfigPath(), "C:\\Users\\u\\.config\\tessaran\\config.json");
}
#endif

TEST(CheckSettings, PortsOutsideTheRangeAndAnUnreadablePINAreFatal) {
  const struct {
    std::int64_t port;
    bool pinUnreadable;
    std::string want;
  } cases[] = {
      {1, false, ""},
      {8787, false, ""},
      {65535, false, ""},
      {0, false, "Porta non valida: 0 (ammessa da 1 a 65535)"},
      {-1, false, "Porta non valida: -1 (ammessa da 1 a 65535)"},
      {65536, false, "Porta non valida: 65536 (ammessa da 1 a 65535)"},
      {8787, true,
       "[config] \"pin\" in /cfg/config.json non è un testo (scrivere ad esempio \"pin\": "
       "\"1234\"): avvio annullato per non restare senza PIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Settings s;
    s.Port = c.port;
    savedConfig saved;
    saved.PINUnreadable = c.pinUnreadable;
    EXPECT_EQ(CheckSettings(s, saved, "/cfg/config.json"), c.want);
  }
}
