// Private to the capture module: the per-platform pieces behind capture.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"

namespace tessaran::capture {

// ---- FFmpeg command lines (args.cpp, args_<platform>.cpp) -----------------------------------

// How an encoder is told to hold the bit rate ("-b:v"): as an average only, with a peak of the
// same rate ("-maxrate"), or also with a small rate buffer ("-bufsize 2M").
enum class RateCap { kAverage, kMaxRate, kMaxRateBuffered };

// What one encoder's arguments after the input have of their own; everything else is the same
// for every encoder (args.cpp writes it once).
struct EncoderArgs {
  std::string_view name;
  std::vector<std::string_view> picture = {};  // in front of "-c:v": the picture format or upload
  std::string_view codec;                      // FFmpeg's encoder
  std::vector<std::string_view> lowLatency = {};
  std::string_view profile = "baseline";
  std::vector<std::string_view> rateControl =
      {};  // the rate-control mode, when the encoder has one
  RateCap cap = RateCap::kMaxRateBuffered;
  int keySeconds = 5;                                        // a key frame every keySeconds
  std::vector<std::string_view> forceIDR = {};               // forced key frames as IDR pictures
  std::vector<std::string_view> delimiters = {"-aud", "1"};  // access unit delimiters
};

// The arguments in front of the encoder's: FFmpeg's options and the screen as its input, at
// frame rate fps (decimal text) for the lower-case encoder name.
std::vector<std::string> captureInputArgs(const std::string& fps, std::string_view encoder);
// The screen source in use (UseScreenSource), or the platform's first choice.
std::string screenSource();
std::string_view firstScreenSource();

// Whether this platform has a command line of its own for the lower-case encoder name (every
// other name takes the "x264" list).
bool encoderListed(std::string_view encoder);

// The encoders DetectEncoder tries, in order, with the complete argument list of each probe.
struct ProbeCandidate {
  std::string_view name;
  std::vector<std::string_view> args;
};
std::span<const ProbeCandidate> probeCandidates();

// ---- The FFmpeg child process (proc_<platform>.cpp) -----------------------------------------

// The executable `ffmpeg` on the search path, bound to a context: a running child is killed
// when the context is cancelled. The destructor kills and reaps a child that is still running
// and closes every descriptor, so no path leaves a process or a handle behind.
class Child {
 public:
  // captureOutput: standard output goes to a pipe read with Read and standard error is
  // collected; otherwise both are discarded. Standard input is never connected.
  Child(ContextPtr ctx, std::vector<std::string> args, bool captureOutput);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Makes the standard output pipe (captureOutput only); the error is the cause. The pipe
  // keeps the child's writes apart: a SOCK_SEQPACKET socket pair on Linux, a message-mode
  // named pipe on Windows. A small pipe holds about kSmallPipeBytes: enough for the largest
  // single write of FFmpeg, so that a child whose output is not read soon blocks with little
  // queued.
  Error MakePipe(bool small = false);
  static constexpr std::size_t kSmallPipeBytes = 34 * 1024;
  // Starts the child; the error is the cause (no executable, start failure, context done).
  Error Start();
  // Reads standard output: the byte count, 0 at its end, -1 on a read error (err is set).
  // writeEnd tells whether the bytes read end one write of the child; a write never shares a
  // read with another. n must be at least kReadSize.
  std::ptrdiff_t Read(std::uint8_t* buf, std::size_t n, bool& writeEnd, Error& err);

  // From now on, Read notes when the child made each write (where the system tells; Linux).
  void TraceWriteTimes();
  // When the child made the write that the last Read ended, or the epoch when not known.
  std::chrono::system_clock::time_point LastWriteTime() const;

  // Larger than any write the pipe carries whole (the socket's send buffer on Linux), so that
  // one read always takes a write to its end there.
  static constexpr std::size_t kReadSize = 256 * 1024;
  // Waits until the child has ended and its standard error is collected. The result is empty
  // for exit status 0, else the status as text ("exit status 1", "signal: killed").
  Error Wait();
  // What the child wrote on standard error (its last kStderrLimit bytes), after Wait.
  std::string Stderr() const;

  static constexpr std::size_t kStderrLimit = 64 * 1024;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

#ifdef _WIN32
// Hides the window of a child about to be started (STARTF_USESHOWWINDOW with SW_HIDE); sets
// nothing else. Every FFmpeg child goes through it.
void configureCmdWindow(struct _STARTUPINFOW& si);
#endif

// Keeps the last `limit` bytes of a stream of text.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit) : limit_(limit) {}
  void Append(const char* data, std::size_t n);
  std::string Text() const;

 private:
  std::size_t limit_;
  std::string buf_;
};

}  // namespace tessaran::capture
