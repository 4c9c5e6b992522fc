// The screen side of the latency benchmark: a window over the whole X screen that shows a
// frame code (16 black or white squares in the top-left corner) and logs, on standard output,
// the wall-clock time (CLOCK_REALTIME, microseconds) at which each code reached the X server.
//
//   frame_code <changes> <interval ms> [busy|desktop]
//
// It shows code 0, prints "ready <width> <height>" and waits for a line on standard input.
// Then it shows the codes 1..changes, one every interval on average (lines "paint <code> <us>").
// Each gap is drawn from 0.75-1.25 x the interval, so that a code reaches the screen at every
// point of the capture's frame period: with a fixed gap that is a multiple of the period (100 ms
// at 30 or 60 fps), every code would wait the same part of a period, set by when the capture
// happened to start, and a run's figures would move by up to one period. Then it
// waits for pointer motion: each motion event shows the next code from 2048 up ("motion <code>
// <us>"). With "busy", the rest of the window is repainted with moving stripes at 60 Hz, so the
// encoder has a moving screen to work on. With "desktop", it looks like someone at work instead:
// a page of text that scrolls on the left and a playing video on the right (smooth moving shapes
// under a fine grain, which no encoder predicts), which takes most of a 10 Mbit/s full-HD
// encoder's rate (x264: 6-7 Mbit/s at 40 captured frames/s). Both repaint at 60 Hz and are the
// same for every run (a fixed seed). It ends when its standard input closes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kBits = 16;
constexpr int kBlock = 48;  // big enough to survive the encoder at any bitrate we use

long long nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// 12 bits of value and a 4-bit check (the sum of its three nibbles), so that a picture caught
// between two codes never reads as a valid third one.
unsigned encode(unsigned value) {
  value &= 0xFFF;
  unsigned check = ((value & 0xF) + ((value >> 4) & 0xF) + ((value >> 8) & 0xF)) & 0xF;
  return value | (check << 12);
}

struct Canvas {
  Display* dpy;
  Window win;
  GC gc;
  int width, height;
  unsigned long black, white, grey;
};

void paintCode(Canvas& s, unsigned value) {
  unsigned bits = encode(value);
  for (int i = 0; i < kBits; i++) {
    XSetForeground(s.dpy, s.gc, (bits >> i) & 1 ? s.white : s.black);
    XFillRectangle(s.dpy, s.win, s.gc, kBlock + i * kBlock, kBlock, kBlock, kBlock);
  }
  XSync(s.dpy, False);  // on return the server has drawn it
}

void paintBusy(Canvas& s, int tick) {
  // Diagonal stripes that move every tick, below the code.
  const int top = 3 * kBlock;
  for (int y = top; y < s.height; y += 16) {
    XSetForeground(s.dpy, s.gc,
                   ((y / 16 + tick) % 3) == 0   ? s.white
                   : ((y / 16 + tick) % 3) == 1 ? s.grey
                                                : s.black);
    XFillRectangle(s.dpy, s.win, s.gc, (tick * 7 + y) % 64, y, s.width, 16);
  }
  XFlush(s.dpy);
}

// The "desktop" picture: a text page that scrolls and a video pane.
class Desktop {
 public:
  explicit Desktop(Canvas& s) : s_(s), rng_(777) {
    top_ = 3 * kBlock;
    pageW_ = s.width * 11 / 20;
    videoX_ = pageW_ + s.width / 40;
    videoY_ = top_ + s.height / 20;
    videoW_ = (s.width - videoX_ - s.width / 40) & ~3;
    videoH_ = std::min(videoW_ * 9 / 16, s.height - videoY_ - s.height / 20);
    int scr = DefaultScreen(s.dpy);
    frame_.assign(static_cast<std::size_t>(videoW_) * videoH_, 0);
    image_ = XCreateImage(s.dpy, DefaultVisual(s.dpy, scr), 24, ZPixmap, 0,
                          reinterpret_cast<char*>(frame_.data()), videoW_, videoH_, 32, 0);
    XSetForeground(s.dpy, s.gc, s.white);
    XFillRectangle(s.dpy, s.win, s.gc, 0, top_, pageW_, s.height - top_);
    // A full page of text to begin with.
    for (int y = top_ + 8; y + kLine <= s.height; y += kLine) textLine(y);
  }
  ~Desktop() {
    image_->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image_);
  }

  void Paint(int tick) {
    // The page scrolls up by kScroll each tick; a new line of text enters at the bottom.
    XCopyArea(s_.dpy, s_.win, s_.win, s_.gc, 0, top_ + kScroll, pageW_, s_.height - top_ - kScroll,
              0, top_);
    XSetForeground(s_.dpy, s_.gc, s_.white);
    XFillRectangle(s_.dpy, s_.win, s_.gc, 0, s_.height - kScroll, pageW_, kScroll);
    scrolled_ += kScroll;
    if (scrolled_ >= kLine) {
      scrolled_ -= kLine;
      textLine(s_.height - kLine + 4 - scrolled_);
    }
    video(tick);
    XPutImage(s_.dpy, s_.win, s_.gc, image_, 0, 0, videoX_, videoY_, videoW_, videoH_);
    XFlush(s_.dpy);
  }

 private:
  static constexpr int kLine = 22;   // text line pitch
  static constexpr int kScroll = 3;  // pixels per tick
  static constexpr int kGrain = 24;  // the video's noise, +- per colour

  // Words: dark runs of varying length and shade, as text looks to an encoder.
  void textLine(int y) {
    std::uniform_int_distribution<int> word(12, 90), gap(6, 12), shade(0, 60), indent(0, 3);
    int x = 16 + 24 * indent(rng_);
    const int end = pageW_ - 16 - word(rng_) * (indent(rng_) == 0 ? 4 : 0);
    while (x < end) {
      const int w = std::min(word(rng_), end - x);
      const int g = shade(rng_);
      XSetForeground(s_.dpy, s_.gc, static_cast<unsigned long>(g << 16 | g << 8 | (g + 40)));
      // Letters: thin vertical strokes with gaps, on a line 12 pixels high.
      for (int i = 0; i < w; i += 4) {
        const int h = 8 + static_cast<int>(rng_() % 5);
        XFillRectangle(s_.dpy, s_.win, s_.gc, x + i, y + 12 - h, 2 + static_cast<int>(rng_() % 2),
                       h);
      }
      x += w + gap(rng_);
    }
  }

  // Shapes drifting under a grain: a window that moves over a larger precomputed picture, plus
  // noise read at a random offset of a precomputed table, so a frame costs little more than a copy.
  void video(int tick) {
    if (texture_.empty()) {
      texW_ = videoW_ * 2;
      texH_ = videoH_ * 2;
      texture_.resize(static_cast<std::size_t>(texW_) * texH_);
      for (int y = 0; y < texH_; y++) {
        for (int x = 0; x < texW_; x++) {
          const double fx = x / static_cast<double>(videoW_), fy = y / static_cast<double>(videoH_);
          const double a = std::sin(fx * 9) + std::sin(fy * 7) + std::sin((fx + fy) * 5);
          auto c = [&](double phase) {
            return static_cast<std::uint32_t>(128 + 100 * std::sin(a + phase));
          };
          texture_[static_cast<std::size_t>(y) * texW_ + x] = c(0) << 16 | c(2.1) << 8 | c(4.2);
        }
      }
      noise_.resize(static_cast<std::size_t>(videoW_) * videoH_ * 2);
      for (auto& n : noise_) n = static_cast<std::int8_t>(rng_() % (2 * kGrain + 1) - kGrain);
    }
    const int ox = static_cast<int>((std::sin(tick / 97.0) + 1) * videoW_ / 2);
    const int oy = static_cast<int>((std::cos(tick / 131.0) + 1) * videoH_ / 2);
    const std::int8_t* grain = noise_.data() + rng_() % (noise_.size() / 2);
    for (int y = 0; y < videoH_; y++) {
      std::uint32_t* row = frame_.data() + static_cast<std::size_t>(y) * videoW_;
      const std::uint32_t* src = texture_.data() + static_cast<std::size_t>(y + oy) * texW_ + ox;
      for (int x = 0; x < videoW_; x++) {
        const int n = *grain++;
        const std::uint32_t p = src[x];
        auto ch = [n](std::uint32_t v) {
          return static_cast<std::uint32_t>(std::clamp(static_cast<int>(v & 0xFF) + n, 0, 255));
        };
        row[x] = ch(p >> 16) << 16 | ch(p >> 8) << 8 | ch(p);
      }
    }
  }

  Canvas& s_;
  std::minstd_rand rng_;
  int top_, pageW_, videoX_, videoY_, videoW_, videoH_;
  int scrolled_ = 0;
  std::vector<std::uint32_t> frame_;
  XImage* image_;
  int texW_ = 0, texH_ = 0;
  std::vector<std::uint32_t> texture_;
  std::vector<std::int8_t> noise_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: frame_code <changes> <interval ms> [busy|desktop]\n");
    return 2;
  }
  const int changes = std::atoi(argv[1]);
  const int intervalMs = std::atoi(argv[2]);
  const bool desktop = argc > 3 && std::strcmp(argv[3], "desktop") == 0;
  const bool busy = desktop || (argc > 3 && std::strcmp(argv[3], "busy") == 0);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "frame_code: no X display\n");
    return 1;
  }
  int scr = DefaultScreen(dpy);
  Canvas s{dpy,
           0,
           nullptr,
           DisplayWidth(dpy, scr),
           DisplayHeight(dpy, scr),
           BlackPixel(dpy, scr),
           WhitePixel(dpy, scr),
           0};
  XColor grey{};
  grey.red = grey.green = grey.blue = 0x8000;
  XAllocColor(dpy, DefaultColormap(dpy, scr), &grey);
  s.grey = grey.pixel;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = s.grey;
  attrs.event_mask = PointerMotionMask | ExposureMask;
  s.win = XCreateWindow(dpy, RootWindow(dpy, scr), 0, 0, s.width, s.height, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                        &attrs);
  XGCValues gcv{};
  gcv.graphics_exposures = False;  // the page scrolls by copying the window onto itself
  s.gc = XCreateGC(dpy, s.win, GCGraphicsExposures, &gcv);
  XMapRaised(dpy, s.win);
  XSync(dpy, False);
  std::unique_ptr<Desktop> scene;
  if (desktop) scene = std::make_unique<Desktop>(s);
  paintCode(s, 0);
  std::printf("ready %d %d\n", s.width, s.height);
  std::fflush(stdout);
  // The changes start on a line from standard input (when the viewer shows code 0).
  for (char c = 0; c != '\n';) {
    if (::read(0, &c, 1) <= 0) return 0;
  }

  int tick = 0;
  int shown = 0;
  unsigned motion = 2048;
  std::minstd_rand rng(12345);  // the same gaps for every sender
  std::uniform_int_distribution<long long> gap(750LL * intervalMs, 1250LL * intervalMs);
  long long nextChange = nowMicros() + gap(rng);
  long long nextBusy = nowMicros();
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MotionNotify && shown >= changes) {
        motion = motion >= 4095 ? 2048 : motion + 1;
        paintCode(s, motion);
        std::printf("motion %u %lld\n", motion, nowMicros());
        std::fflush(stdout);
      }
    }
    long long now = nowMicros();
    if (shown < changes && now >= nextChange) {
      shown++;
      paintCode(s, static_cast<unsigned>(shown));
      std::printf("paint %d %lld\n", shown, nowMicros());
      std::fflush(stdout);
      nextChange += gap(rng);
    }
    if (busy && now >= nextBusy) {
      if (scene) {
        scene->Paint(tick++);
      } else {
        paintBusy(s, tick++);
      }
      nextBusy += 16667;
    }
    long long wake = busy ? nextBusy : nextChange;
    if (shown >= changes && !busy) wake = now + 100000;
    int timeout = static_cast<int>((wake - nowMicros()) / 1000);
    if (timeout < 0) timeout = 0;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
