// The screen side of the latency benchmark: a window over the whole X screen that shows a
// frame code (16 black or white squares in the top-left corner) and logs, on standard output,
// the wall-clock time (CLOCK_REALTIME, microseconds) at which each code reached the X server.
//
//   frame_code <changes> <interval ms> [busy]
//
// It shows code 0, prints "ready <width> <height>" and waits for a line on standard input.
// Then it shows the codes 1..changes, one every interval on average (lines "paint <code> <us>").
// Each gap is drawn from 0.75-1.25 x the interval, so that a code reaches the screen at every
// point of the capture's frame period: with a fixed gap that is a multiple of the period (100 ms
// at 30 or 60 fps), every code would wait the same part of a period, set by when the capture
// happened to start, and a run's figures would move by up to one period. Then it
// waits for pointer motion: each motion event shows the next code from 2048 up ("motion <code>
// <us>"). With "busy", the rest of the window is repainted with moving stripes at 60 Hz, so the
// encoder has a moving screen to work on. It ends when its standard input closes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: frame_code <changes> <interval ms> [busy]\n");
    return 2;
  }
  const int changes = std::atoi(argv[1]);
  const int intervalMs = std::atoi(argv[2]);
  const bool busy = argc > 3 && std::strcmp(argv[3], "busy") == 0;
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
  s.gc = XCreateGC(dpy, s.win, 0, nullptr);
  XMapRaised(dpy, s.win);
  XSync(dpy, False);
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
      paintBusy(s, tick++);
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
