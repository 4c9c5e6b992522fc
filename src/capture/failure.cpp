// What a person is told when the capture fails: FFmpeg's own text stays in the log.
#include <array>

#include "capture.h"

namespace tessaran::capture {
namespace {

struct Reason {
  std::array<std::string_view, 3> marks;  // any of these in the error's text
  std::string_view text;
};

constexpr Reason kReasons[] = {
    {{"executable file not found", "avvio ffmpeg", ""},
     "FFmpeg non si avvia sul PC host: installa FFmpeg e riavvia l'host."},
    {{"Cannot open display", "Can't open display", "Failed to capture"},
     "Nessuno schermo da catturare sul PC host: avvia l'host in una sessione grafica con lo "
     "schermo acceso (su Linux serve DISPLAY)."},
    {{"Unable to parse option value", "Error setting option b ", ""},
     "FFmpeg non accetta il bitrate: riavvia l'host con -bitrate nel formato 8M, 10M o 14M."},
};

}  // namespace

std::string DescribeFailure(const Error& err) {
  if (!err) {
    return "La cattura dello schermo si è interrotta sul PC host: scegli di nuovo una qualità per "
           "riavviarla.";
  }
  const std::string text = err.Text();
  for (const Reason& r : kReasons) {
    for (std::string_view mark : r.marks) {
      if (!mark.empty() && text.find(mark) != std::string::npos) return std::string(r.text);
    }
  }
  return "La cattura dello schermo sul PC host non è riuscita: scegli un'altra qualità o riavvia "
         "l'host (i dettagli sono nel log dell'host).";
}

}  // namespace tessaran::capture
