// A stand-in for ffmpeg.exe in the Windows tests. FAKE_FFMPEG_MODE chooses what it does:
//   probe:<ok encoders>|<hanging encoders>  exit 0 for an ok encoder (the value after -c:v), never
//                                          end for a hanging one, exit 1 otherwise;
//   fail    write an error text on standard error and exit 1;
//   hang    never end;
//   stream  write three pictures of H.264 (delimited) on standard output and exit 0;
//   pictures  write pictures one write each as FFmpeg does (a large one in 32 KiB writes and a
//           shorter last one), the second only once the file FAKE_FFMPEG_GO exists (after
//           30 s without it, "timeout" goes to the log), then exit 0;
//   replay  a machine without a GPU encoder: a probe (its output goes to "-f null") exits 1; a
//           capture writes the recorded H.264 stream in the file FAKE_FFMPEG_STREAM on standard
//           output, one write per picture (the stream is cut before each access unit
//           delimiter), FAKE_FFMPEG_FPS pictures a second (default 30), from the start again at
//           its end, until it is stopped or its output is closed.
// Each run appends its encoder and a line feed to the file named by FAKE_FFMPEG_LOG, if set.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stream cut before each access unit delimiter (a start code, with its leading zero when
// there is one, followed by NAL type 9).
std::vector<std::string> pictures(const std::string& stream) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < stream.size(); i++) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9) {
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < starts.size(); k++) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    out.push_back(stream.substr(starts[k], end - starts[k]));
  }
  return out;
}

int replay(bool probe) {
  if (probe) return 1;
  const char* file = std::getenv("FAKE_FFMPEG_STREAM");
  std::string stream;
  if (std::FILE* f = file != nullptr ? std::fopen(file, "rb") : nullptr) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) stream.append(buf, n);
    std::fclose(f);
  }
  const std::vector<std::string> units = pictures(stream);
  if (units.empty()) {
    std::fprintf(stderr, "%s: no H.264 pictures\n", file != nullptr ? file : "FAKE_FFMPEG_STREAM");
    return 1;
  }
  const char* fpsText = std::getenv("FAKE_FFMPEG_FPS");
  const int fps = fpsText != nullptr && std::atoi(fpsText) > 0 ? std::atoi(fpsText) : 30;
  _setmode(_fileno(stdout), _O_BINARY);
  const auto period = std::chrono::microseconds(1000000 / fps);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0;; i = (i + 1) % units.size()) {
    const std::string& u = units[i];
    if (_write(1, u.data(), static_cast<unsigned>(u.size())) != static_cast<int>(u.size())) {
      return 0;  // the reader has gone
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("FAKE_FFMPEG_MODE");
  std::string mode = env != nullptr ? env : "";
  std::string encoder;
  bool nullOutput = false;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "-c:v") encoder = argv[i + 1];
    if (std::string(argv[i]) == "-f" && std::string(argv[i + 1]) == "null") nullOutput = true;
  }
  if (const char* log = std::getenv("FAKE_FFMPEG_LOG")) {
    if (std::FILE* f = std::fopen(log, "ab")) {
      std::fprintf(f, "%s\n", encoder.c_str());
      std::fclose(f);
    }
  }
  auto hang = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  if (mode.rfind("probe:", 0) == 0) {
    std::string probes = mode.substr(6);
    std::string ok = probes.substr(0, probes.find('|'));
    std::string stuck =
        probes.find('|') == std::string::npos ? "" : probes.substr(probes.find('|') + 1);
    if (!encoder.empty() && stuck.find(encoder) != std::string::npos) hang();
    return !encoder.empty() && ok.find(encoder) != std::string::npos ? 0 : 1;
  }
  if (mode == "fail") {
    std::fprintf(stderr, "Unknown encoder '%s'\n", encoder.c_str());
    return 1;
  }
  if (mode == "hang") hang();
  if (mode == "replay") return replay(nullOutput);
  if (mode == "stream") {
    _setmode(_fileno(stdout), _O_BINARY);
    const unsigned char aud[] = {0, 0, 0, 1, 0x09, 0xF0};
    const unsigned char slice[] = {0, 0, 1, 0x41, 0x88, 0x11, 0x22};
    for (int i = 0; i < 4; i++) {
      std::fwrite(aud, 1, sizeof aud, stdout);
      if (i < 3) std::fwrite(slice, 1, sizeof slice, stdout);
    }
    const unsigned char tail[] = {0, 0, 1};
    std::fwrite(tail, 1, sizeof tail, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "pictures") {
    _setmode(_fileno(stdout), _O_BINARY);  // as FFmpeg does: one write stays one write
    auto put = [](const std::string& bytes) {
      (void)_write(1, bytes.data(), static_cast<unsigned>(bytes.size()));
    };
    const std::string aud("\0\0\0\1\x09\xf0", 6);
    put(aud + std::string("\0\0\0\1\x67\x42\xc0\x1f\0\0\0\1\x68\xce\x3c\x80", 16) +
        std::string("\0\0\1\x65\x88\x84\x21", 7));
    const char* go = std::getenv("FAKE_FFMPEG_GO");
    bool ready = false;
    for (int i = 0; i < 3000 && go != nullptr && !ready; i++) {
      if (std::FILE* f = std::fopen(go, "rb")) {
        std::fclose(f);
        ready = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!ready) {
      if (const char* log = std::getenv("FAKE_FFMPEG_LOG")) {
        if (std::FILE* f = std::fopen(log, "ab")) {
          std::fprintf(f, "timeout\n");
          std::fclose(f);
        }
      }
    }
    put(aud + std::string("\0\0\1\x41\x9a\x02\x03", 7));
    std::string big = aud + std::string("\0\0\1\x41\x9a", 5);
    big.resize(40000, '\x55');
    put(big.substr(0, 32768));
    put(big.substr(32768));
    return 0;
  }
  return 2;
}
