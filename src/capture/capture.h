// Screen capture: the choice of H.264 encoder, the FFmpeg command line, the FFmpeg child
// process and the cutting of its Annex B output into access units.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"

namespace tessaran::capture {

// One H.264 access unit: every slice NAL unit of one picture, in Annex B form (each NAL unit
// behind the start code it arrived with). Units of IDR pictures carry the latest SPS and PPS in
// front of the first slice. Data is a fresh copy per unit: the receiver owns it.
struct AccessUnit {
  std::vector<std::uint8_t> Data;
  std::chrono::nanoseconds Duration{0};
  bool IsKeyFrame = false;  // holds the slices of an IDR picture (NAL unit type 5)
};

// Cuts an Annex B byte stream, fed in chunks of any size, into access units. A unit ends at the
// next access unit delimiter or at the first slice of the next picture (first_mb_in_slice 0),
// and is returned once the start code after that NAL unit has arrived. SPS and PPS are kept
// and put in front of every IDR picture; delimiters, SEI and all other NAL units are dropped.
// A default-constructed splitter is ready; one splitter is used by one thread at a time.
class NALSplitter {
 public:
  // Bytes of unconsumed input (one NAL unit still open) and of a unit under assembly beyond
  // which the bytes are dropped and the splitter waits for the next start code.
  static constexpr std::size_t kMaxBuffered = 16u << 20;
  static constexpr std::size_t kMaxUnit = 16u << 20;

  // Returns the units completed by this chunk, in stream order, each with the given duration.
  // The chunk is copied; never fails, never blocks.
  std::vector<AccessUnit> Feed(std::span<const std::uint8_t> chunk,
                               std::chrono::nanoseconds duration);

  // The same for a chunk that the writer ended a picture with: the NAL unit open at its end is
  // complete, and the picture under assembly is returned now instead of once the next
  // picture's first bytes arrive. The claim is checked: a chunk after such an end that does
  // not begin with a start code shows that the writer's ends are not pictures' ends, and from
  // then on this splitter cuts by start codes alone (with one log line).
  std::vector<AccessUnit> Feed(std::span<const std::uint8_t> chunk,
                               std::chrono::nanoseconds duration, bool endsPicture);

 private:
  void handleNAL(std::size_t begin, std::size_t payload, std::size_t end,
                 std::chrono::nanoseconds duration, std::vector<AccessUnit>& out);
  void flush(std::chrono::nanoseconds duration, std::vector<AccessUnit>& out);
  void compact();
  void resync();

  std::vector<std::uint8_t> buf;      // input not yet consumed, from offset head
  std::size_t head = 0;               // first byte of buf still in use
  std::size_t scanFrom = 0;           // where the search for the next start code resumes
  std::size_t openNAL = SIZE_MAX;     // start of the open NAL unit's start code, or none
  std::size_t openPayload = 0;        // start of its payload
  std::vector<std::uint8_t> lastSPS;  // start code included
  std::vector<std::uint8_t> lastPPS;
  std::vector<std::uint8_t> pending;  // the unit under assembly
  bool hasSlice = false;
  bool isIDR = false;
  bool skipPicture = false;     // the rest of an oversized picture is being dropped
  bool atPictureEnd = false;    // the last chunk ended a picture
  bool endsDistrusted = false;  // a claimed picture end proved wrong: start codes only
};

// The encoder to use for the requested name: any name but "" and "auto" comes back unchanged;
// otherwise the first hardware encoder whose FFmpeg probe succeeds within 3 seconds ("amf",
// "nvenc", "qsv" on Windows; "nvenc", "vaapi", "qsv" on Linux), else "x264". Logs nothing.
std::string DetectEncoder(const std::string& requested);

// The screen source captures can read from here: "x11grab" on Linux; on Windows "ddagrab"
// (Desktop Duplication), or "gdigrab" when a short FFmpeg probe (3 seconds at most) shows that
// Desktop Duplication cannot start (older Windows, some virtual machines and remote sessions,
// Wine). Empty when FFmpeg cannot be started at all. Logs nothing.
std::string DetectScreenSource();
// Makes every later capture read the screen from source (a name DetectScreenSource returned;
// empty means the platform's first choice, as before any call). Called at start-up.
void UseScreenSource(const std::string& source);
// The source a capture with this encoder reads from: the encoder's own ("vsrc_amf" for AMF on
// Windows) or the one in use.
std::string ScreenSourceFor(const std::string& encoder);

// FFmpeg's arguments (after the program name) for a capture of the screen at fps frames per
// second (<= 0 means 60), bitrate in FFmpeg's notation ("" means "6M") and the encoder (chosen
// by its lower-case form; unknown names get "x264"), writing raw H.264 to standard output.
std::vector<std::string> BuildFFmpegArgs(int fps, const std::string& bitrate,
                                         const std::string& encoder);

// The periodic keyframe of a capture: a safety net only, since the viewer asks for a fresh
// picture when it lost one.
inline constexpr int kSafetyKeySeconds = 60;

// One capture's settings. Height 0 keeps the screen's size; otherwise the picture is scaled
// to that height (the width follows the aspect ratio).
struct CaptureSettings {
  int FPS = 0;
  std::string Bitrate;
  std::string Encoder;
  int Height = 0;
};

// BuildFFmpegArgs with the changes a network needs: a keyframe only every kSafetyKeySeconds,
// a burst size (VBV) of a quarter second of the bit rate (at most the base lists' 2M), and the
// scaler when Height is set.
std::vector<std::string> BuildCaptureArgs(const CaptureSettings& settings);

// A bit rate in FFmpeg's notation ("8M", "2.5M", "800k", "8000000") in kbit/s, or 0 when the
// text is not one. FormatKbps writes kbit/s back in that notation ("2500k").
std::int64_t BitrateKbps(std::string_view text);
std::string FormatKbps(std::int64_t kbps);

// Receives the access units of a capture, one at a time, on the thread that called Stream.
using Sink = std::function<void(AccessUnit)>;

// Runs one capture: FFmpeg with BuildCaptureArgs({fps, bitrate, encoder, height}), its output cut
// into access units, each stamped with the time since the previous delivery (the nominal frame
// duration below 4 ms, at most 120 ms) and handed to sink. Blocks until FFmpeg has ended;
// cancelling ctx kills it. Returns no error after a cancellation or exit status 0; otherwise
// "stdout pipe: ...", "avvio ffmpeg (<encoder>): ..." or "ffmpeg terminato (<status>): <stderr>".
// A picture reaches the sink as soon as FFmpeg's write that ends it has been read. The sink
// runs on the calling thread and is never called after Stream has returned.
// With standby, FFmpeg's output goes through the smallest buffer the platform allows (about
// one write of FFmpeg's): a sink that stops returning for a while (a standby encoder held
// after its first picture) then leaves FFmpeg blocked on its output, idle, with only a few
// pictures waiting behind the one held.
Error Stream(const ContextPtr& ctx, int fps, const std::string& bitrate, const std::string& encoder,
             const Sink& sink, int height = 0, bool standby = false);

// A short Italian reason for a person, with what to do, for a capture that Stream ended with err
// (FFmpeg missing, no screen, a bitrate FFmpeg refuses, anything else); with no error, for a
// capture that ended by itself. FFmpeg's own text is for the log only.
std::string DescribeFailure(const Error& err);

}  // namespace tessaran::capture
