// A stand-in for ffmpeg.exe in the Windows tests. FAKE_FFMPEG_MODE chooses what it does:
//   probe:<ok encoders>|<hanging encoders>  exit 0 for an ok encoder (the value after -c:v), never
//                                          end for a hanging one, exit 1 otherwise;
//   fail    write an error text on standard error and exit 1;
//   hang    never end;
//   stream  write three pictures of H.264 (delimited) on standard output and exit 0;
//   pictures  write pictures one write each as FFmpeg does (a large one in 32 KiB writes and a
//           shorter last one), the second only once the file FAKE_FFMPEG_GO exists (after
//           30 s without it, "timeout" goes to the log), then exit 0.
// Each run appends its encoder and a line feed to the file named by FAKE_FFMPEG_LOG, if set.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* env = std::getenv("FAKE_FFMPEG_MODE");
  std::string mode = env != nullptr ? env : "";
  std::string encoder;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "-c:v") encoder = argv[i + 1];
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
