// The X11 seam for real: each test starts its own Xvfb and checks what the injected input did
// through a connection of its own, xclip and a terminal running cat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "input.h"
#include "input_platform.h"
#include "test_time.h"
#include "xvfb.h"

// Xlib last: its macros clash with names in our headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tessaran::input {
namespace {

using namespace std::chrono_literals;

// A child process, ended (SIGTERM, then SIGKILL) and reaped by its owner; it also dies with the
// test if the test itself is killed.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, int keepFd = -1) {
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  pid_t Pid() const { return pid_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The tests' own X server, 1280x720.
class Xvfb : public tessaran::testx::Xvfb {
 public:
  Xvfb() : tessaran::testx::Xvfb("1280x720x24") {}
};

// Runs a command through the shell and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string readClipboard(const std::string& target = "") {
  std::string cmd = "timeout 20 xclip -o -selection clipboard";
  if (!target.empty()) cmd += " -t " + target;
  return run(cmd);
}

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.Display().empty()) << xvfb_.Error();
    setenv("DISPLAY", xvfb_.Display().c_str(), 1);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
  }
  void TearDown() override {
    ReleaseAll();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  std::pair<int, int> pointer() {
    Window r, c;
    int x, y, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, root_, &r, &c, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  unsigned buttonMask() {
    Window r, c;
    int x, y, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, root_, &r, &c, &x, &y, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  std::vector<int> keysDown() {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    std::vector<int> down;
    for (int k = 0; k < 256; ++k) {
      if (keys[k / 8] & (1 << (k % 8))) down.push_back(k);
    }
    return down;
  }

  Xvfb xvfb_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
};

TEST_F(X11Input, ScreenSize) {
  ScreenSize s = GetScreenSize();
  EXPECT_EQ(s.Width, 1280);
  EXPECT_EQ(s.Height, 720);

  setenv("DISPLAY", "no-display-here", 1);
  s = GetScreenSize();
  EXPECT_EQ(s.Width, 0);
  EXPECT_EQ(s.Height, 0);
}

TEST_F(X11Input, PointerLandsOnThePixel) {
  struct Case {
    double x, y;
    int px, py;
  };
  // Pixel = round(f * 65535) * size / 65536.
  for (const auto& c : std::vector<Case>{{0.25, 0.5, 320, 360},
                                         {0, 0, 0, 0},
                                         {1, 1, 1279, 719},
                                         {0.5, 0.5, 640, 360},
                                         {-0.2, 1.7, 0, 719},
                                         {0.999, 0.001, 1278, 0}}) {
    MoveMouse(c.x, c.y);
    EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
  MouseButton(5, true, 0.75, 0.25);                // an unknown button still moves
  EXPECT_EQ(pointer(), std::make_pair(959, 180));  // 49151 * 1280 / 65536
  EXPECT_EQ(buttonMask(), 0u);
}

TEST_F(X11Input, KeysReachTheKeyAtTheSamePlace) {
  // Whatever keycode the server sees, its keymap must give the key the browser named.
  struct Case {
    const char* code;
    KeySym sym;
  };
  const std::vector<Case> cases = {
      {"KeyA", XK_a},
      {"Digit1", XK_1},
      {"Escape", XK_Escape},
      {"Enter", XK_Return},
      {"NumpadEnter", XK_KP_Enter},
      {"ControlLeft", XK_Control_L},
      {"ControlRight", XK_Control_R},
      {"ShiftRight", XK_Shift_R},
      {"AltLeft", XK_Alt_L},
      {"AltRight", XK_Alt_R},
      {"Slash", XK_slash},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadMultiply", XK_KP_Multiply},
      {"PrintScreen", XK_Print},
      {"Numpad7", XK_KP_Home},
      {"Home", XK_Home},
      {"ArrowUp", XK_Up},
      {"PageUp", XK_Prior},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"End", XK_End},
      {"ArrowDown", XK_Down},
      {"PageDown", XK_Next},
      {"Insert", XK_Insert},
      {"Delete", XK_Delete},
      {"NumpadDecimal", XK_KP_Delete},
      {"MetaLeft", XK_Super_L},
      {"MetaRight", XK_Super_R},
      {"ContextMenu", XK_Menu},
      {"IntlBackslash", XK_less},
      {"F12", XK_F12},
      {"Backquote", XK_grave},
      {"ScrollLock", XK_Scroll_Lock},
  };
  for (const auto& c : cases) {
    SendKey(c.code, true);
    auto down = keysDown();
    SendKey(c.code, false);
    ASSERT_EQ(down.size(), 1u) << c.code;
    EXPECT_EQ(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(down[0]), 0, 0), c.sym)
        << c.code << " gave keycode " << down[0];
    EXPECT_TRUE(keysDown().empty()) << c.code;
  }
  SendKey("NoSuchKey", true);
  EXPECT_TRUE(keysDown().empty());
}

TEST_F(X11Input, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  SendKey("ShiftLeft", true);
  SendKey("ControlRight", true);
  SendKey("KeyB", true);
  SendKey("KeyB", false);
  MouseButton(0, true, 0.5, 0.5);
  MouseButton(2, true, 0.5, 0.5);
  MouseButton(1, true, 0.5, 0.5);
  MouseButton(1, false, 0.5, 0.5);
  EXPECT_EQ(keysDown().size(), 2u);
  EXPECT_EQ(buttonMask(), unsigned{Button1Mask | Button3Mask});

  ReleaseAll();
  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(buttonMask(), 0u);
}

TEST_F(X11Input, WheelClicksWholeNotchesAndKeepsTheRest) {
  Window w = XCreateSimpleWindow(dpy_, root_, 0, 0, 1280, 720, 0, 0, 0);
  XSelectInput(dpy_, w, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
  XMapWindow(dpy_, w);
  XEvent ev;
  do {
    XWindowEvent(dpy_, w, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  MoveMouse(0.5, 0.5);

  auto presses = [&] {
    XSync(dpy_, False);
    std::vector<unsigned> got;
    while (XCheckWindowEvent(dpy_, w, ButtonPressMask | ButtonReleaseMask, &ev)) {
      if (ev.type == ButtonPress) got.push_back(ev.xbutton.button);
    }
    return got;
  };
  struct Step {
    double dx, dy;
    std::vector<unsigned> want;
  };
  const std::vector<Step> steps = {
      {0, 240, {5, 5}},  // two notches down
      {0, -60, {}},      // half a notch up, kept
      {0, -60, {4}},     // the second half completes it
      {0, 0.3, {5}},     // a tiny delta still scrolls one notch
      {-120, 0, {6}},    // left
      {250, 0, {7, 7}},  // right, 10 left over
      {110, 0, {7}},     // 10 + 110
      {30, -30, {}},     // below a notch on both axes
  };
  for (const auto& s : steps) {
    MouseWheel(s.dx, s.dy);
    EXPECT_EQ(presses(), s.want) << s.dx << "," << s.dy;
  }
  XDestroyWindow(dpy_, w);
}

TEST_F(X11Input, TypingReachesATerminal) {
  char dir[] = "/tmp/tessaran-input-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/typed.txt";
  std::string title = "tessaran-input-test-" + std::to_string(getpid());
  Child term({"xterm", "-title", title, "-e", "sh", "-c", "exec cat > '" + file + "'"});
  std::string wid =
      run("timeout 20 xdotool search --sync --onlyvisible --name '^" + title + "$' | head -n1");
  ASSERT_FALSE(wid.empty()) << "the terminal did not appear";
  Window win = std::stoul(wid);
  XSetInputFocus(dpy_, win, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);

  auto tap = [](const char* code) {
    SendKey(code, true);
    SendKey(code, false);
  };
  SendKey("ShiftLeft", true);
  tap("KeyH");
  SendKey("ShiftLeft", false);
  for (const char* c : {"KeyE", "KeyL", "KeyL", "KeyO", "Space"}) tap(c);
  for (const char* c : {"Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7",
                        "Digit8", "Digit9", "Digit0", "Minus", "Space"})
    tap(c);
  SendKey("ShiftRight", true);
  tap("Digit1");
  tap("KeyA");
  SendKey("ShiftRight", false);
  tap("Enter");

  std::string typed;
  for (auto deadline = std::chrono::steady_clock::now() + tessaran::testtime::Scaled(20s);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    typed = ss.str();
    if (typed.find('\n') != std::string::npos) break;
  }
  EXPECT_EQ(typed, "Hello 1234567890- !A\n");
  term.Stop();
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(X11Input, ClipboardIsReadBackByOtherPrograms) {
  struct Case {
    std::string text;
    std::string want;  // as UTF8_STRING
  };
  std::string big;
  while (big.size() < (1u << 20)) big += "riga " + std::to_string(big.size()) + " € 😀 è\n";
  const std::vector<Case> cases = {
      {"ciao €", "ciao €"},
      {"😀 𝄞 ok", "😀 𝄞 ok"},
      {big, big},
      {std::string("ab\0cd", 5), "ab"},  // readers stop at a zero character
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(SetClipboardText(c.text));
    std::string got = readClipboard();
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << got.substr(0, 80);
  }

  ASSERT_FALSE(SetClipboardText("caffè €"));
  EXPECT_EQ(readClipboard("UTF8_STRING"), "caffè €");
  EXPECT_EQ(readClipboard("STRING"), "caff\xE8 ?");
  std::string targets = readClipboard("TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING"})
    EXPECT_NE(targets.find(t), std::string::npos) << targets;

  // The empty text leaves the clipboard as it was.
  ASSERT_FALSE(SetClipboardText(""));
  EXPECT_EQ(readClipboard(), "caffè €");
}

TEST_F(X11Input, ClipboardCanBeTakenAndRetaken) {
  Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
  ASSERT_FALSE(SetClipboardText("uno"));
  EXPECT_EQ(readClipboard(), "uno");

  Window other = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy_, clipboard, other, CurrentTime);
  EXPECT_EQ(XGetSelectionOwner(dpy_, clipboard), other);

  ASSERT_FALSE(SetClipboardText("due"));
  EXPECT_NE(XGetSelectionOwner(dpy_, clipboard), other);
  EXPECT_EQ(readClipboard(), "due");
  XDestroyWindow(dpy_, other);
}

TEST_F(X11Input, SurvivesTheServerGoingAway) {
  ASSERT_FALSE(SetClipboardText("prima"));
  MoveMouse(0.5, 0.5);
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  xvfb_.Stop();

  MoveMouse(0.1, 0.1);
  SendKey("KeyA", true);
  SendKey("KeyA", false);
  EXPECT_TRUE(SetClipboardText("dopo"));
  EXPECT_EQ(GetScreenSize().Width, 0);

  // A new server on the same DISPLAY is used at once.
  Xvfb again;
  ASSERT_FALSE(again.Display().empty());
  setenv("DISPLAY", again.Display().c_str(), 1);
  dpy_ = XOpenDisplay(nullptr);
  ASSERT_NE(dpy_, nullptr);
  root_ = DefaultRootWindow(dpy_);
  MoveMouse(0.25, 0.5);
  EXPECT_EQ(pointer(), std::make_pair(320, 360));
  ASSERT_FALSE(SetClipboardText("dopo"));
  EXPECT_EQ(readClipboard(), "dopo");
  ReleaseAll();
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  again.Stop();
}

// What a clipboard watcher reported.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ClipboardChange> got;

  void Add(ClipboardChange c) {
    std::lock_guard lock(mu);
    got.push_back(std::move(c));
    cv.notify_all();
  }
  // Waits for the n-th report (counted from 1).
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, tessaran::testtime::Scaled(20s), [&] { return got.size() >= n; });
  }
  std::vector<ClipboardChange> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Another program takes the clipboard with text (xclip stays behind to serve it).
void copyWithXclip(const std::string& text, const std::string& target = "") {
  std::string cmd = "xclip -selection clipboard -i";
  if (!target.empty()) cmd += " -t " + target;
  FILE* f = popen(cmd.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  pclose(f);
}

TEST_F(X11Input, WatcherReportsWhatOtherProgramsCopyButNotWhatTheViewerSet) {
  Reports r;
  ClipboardWatcher w([&](const std::string& text) { r.Add({text, false}); });
  copyWithXclip("ciao €");
  ASSERT_TRUE(r.WaitFor(1));
  copyWithXclip("caff\xE8", "STRING");  // offered only as Latin-1
  ASSERT_TRUE(r.WaitFor(2));
  // The viewer's own text is not sent back, and the same text copied again is no news.
  ASSERT_FALSE(SetClipboardText("dal viewer"));
  copyWithXclip("dal viewer");
  copyWithXclip("dopo");
  copyWithXclip("dopo");
  copyWithXclip(std::string(ClipboardWatcher::kMaxText + 1, 'x'));  // too large: a log line
  copyWithXclip("fine");
  ASSERT_TRUE(r.WaitFor(4));
  auto got = r.Got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, "ciao €");
  EXPECT_EQ(got[1].text, "caffè");
  EXPECT_EQ(got[2].text, "dopo");
  EXPECT_EQ(got[3].text, "fine");
}

// The platform side on its own: texts in pieces (INCR), the size limit, and stopping.
TEST_F(X11Input, WatchReadsTextsSentInPiecesUpToTheLimit) {
  Reports r;
  Error err;
  auto watch = watchClipboard([&](ClipboardChange c) { r.Add(std::move(c)); }, 1 << 20, err);
  ASSERT_TRUE(watch) << err.Text();
  std::string big;
  while (big.size() < 600000) big += "riga " + std::to_string(big.size()) + " è\n";
  // Our own owner sends texts over 256 KiB in pieces.
  ASSERT_FALSE(setClipboard(big));
  ASSERT_TRUE(r.WaitFor(1));
  ASSERT_FALSE(setClipboard(std::string(3u << 20, 'y')));
  ASSERT_TRUE(r.WaitFor(2));
  ASSERT_FALSE(setClipboard("piccolo"));
  ASSERT_TRUE(r.WaitFor(3));
  auto got = r.Got();
  EXPECT_FALSE(got[0].tooLarge);
  EXPECT_TRUE(got[0].text == big) << got[0].text.size();
  EXPECT_TRUE(got[1].tooLarge);
  EXPECT_EQ(got[1].text, "");
  EXPECT_EQ(got[2].text, "piccolo");
  watch.reset();  // stops and joins its thread

  // No display: nothing to watch.
  setenv("DISPLAY", "no-display-here", 1);
  EXPECT_FALSE(watchClipboard([](ClipboardChange) {}, 1 << 20, err));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace tessaran::input
