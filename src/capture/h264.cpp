// The Annex B access-unit splitter.
#include <cstring>

#include "capture.h"

namespace tessaran::capture {
namespace {

constexpr std::size_t kNone = SIZE_MAX;

// The first start code at or after from: its position and length (3 or 4), or (kNone, 0). A
// four-byte start code is reported at its first zero byte; a start code whose last byte has not
// arrived is not found, and every position below size - 3 has then been decided for good.
std::pair<std::size_t, std::size_t> findStartCode(const std::uint8_t* b, std::size_t size,
                                                  std::size_t from) {
  std::size_t p = from;
  while (p + 2 < size) {
    const void* z = std::memchr(b + p, 0, size - 2 - p);
    if (z == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - b);
    if (b[p + 1] == 0) {
      if (b[p + 2] == 1) return {p, 3};
      if (p + 3 < size && b[p + 2] == 0 && b[p + 3] == 1) return {p, 4};
      p += 1;
    } else {
      p += 2;  // b[p+1] != 0, so neither p+1 can start a code
    }
  }
  return {kNone, 0};
}

// Where the next search resumes when none was found from `from`.
std::size_t resumePoint(std::size_t size, std::size_t from) {
  return size >= 3 && size - 3 > from ? size - 3 : from;
}

}  // namespace

std::vector<AccessUnit> NALSplitter::Feed(std::span<const std::uint8_t> chunk,
                                          std::chrono::nanoseconds duration) {
  return Feed(chunk, duration, false);
}

std::vector<AccessUnit> NALSplitter::Feed(std::span<const std::uint8_t> chunk,
                                          std::chrono::nanoseconds duration, bool endsPicture) {
  std::vector<AccessUnit> out;
  if (chunk.empty()) return out;
  buf.insert(buf.end(), chunk.begin(), chunk.end());
  if (atPictureEnd && buf.size() - head >= 4) {
    // What follows the end of a picture begins with a start code.
    atPictureEnd = false;
    const std::uint8_t* b = buf.data() + head;
    const bool startCode = b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1));
    if (!startCode && !endsDistrusted) {
      endsDistrusted = true;
      log::Printf("[capture] Fine di un'immagine non confermata: si taglia solo sugli start code");
    }
  }

  for (;;) {
    auto [i, n] = findStartCode(buf.data(), buf.size(), scanFrom);
    if (i == kNone) {
      scanFrom = resumePoint(buf.size(), scanFrom);
      if (openNAL == kNone) {
        // No NAL unit is open: nothing before the resume point can ever be used.
        head = scanFrom;
      } else if (buf.size() - openNAL > kMaxBuffered) {
        log::Printf("[capture] Unità NAL oltre {} byte: dati scartati fino al prossimo start code",
                    kMaxBuffered);
        resync();
      }
      break;
    }
    if (openNAL != kNone && i > openPayload) {
      handleNAL(openNAL, openPayload, i, duration, out);
    }
    openNAL = i;
    openPayload = i + n;
    head = i;
    scanFrom = i + n;
  }
  if (endsPicture && !endsDistrusted) {
    // The writer ended a picture here: the open NAL unit runs to the end of the chunk.
    if (openNAL != kNone && buf.size() > openPayload) {
      handleNAL(openNAL, openPayload, buf.size(), duration, out);
    }
    if (hasSlice) flush(duration, out);
    openNAL = kNone;
    head = scanFrom = buf.size();
    atPictureEnd = true;
  }
  compact();
  return out;
}

void NALSplitter::resync() {
  // Drop the open NAL unit and the picture it belonged to; keep only the bytes that may begin
  // the next start code.
  openNAL = kNone;
  head = scanFrom;
  pending.clear();
  hasSlice = false;
  isIDR = false;
  skipPicture = true;
}

void NALSplitter::compact() {
  // Moving the live tail to the front costs no more than the bytes consumed since the last
  // move, so the total stays linear in the input.
  if (head == 0 || head < buf.size() - head) return;
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
  scanFrom -= head;
  if (openNAL != kNone) {
    openNAL -= head;
    openPayload -= head;
  }
  head = 0;
}

void NALSplitter::handleNAL(std::size_t begin, std::size_t payload, std::size_t end,
                            std::chrono::nanoseconds duration, std::vector<AccessUnit>& out) {
  const std::uint8_t* nal = buf.data() + begin;
  const std::size_t size = end - begin;
  const int type = buf[payload] & 0x1F;
  switch (type) {
    case 1:
    case 5: {
      const bool idr = type == 5;
      // first_mb_in_slice, the first Exp-Golomb field after the header byte, is 0 exactly when
      // its first bit is 1. A slice of another kind (IDR or not) also begins a new picture.
      const bool firstOfPicture = end - payload < 2 || (buf[payload + 1] & 0x80) != 0;
      const bool newPicture = firstOfPicture || (hasSlice && idr != isIDR);
      if (skipPicture) {
        if (!newPicture) return;
        skipPicture = false;
      }
      if (hasSlice && newPicture) flush(duration, out);
      if (!hasSlice && idr) {
        pending.insert(pending.end(), lastSPS.begin(), lastSPS.end());
        pending.insert(pending.end(), lastPPS.begin(), lastPPS.end());
      }
      if (pending.size() + size > kMaxUnit) {
        log::Printf("[capture] Access unit oltre {} byte: scartata fino al prossimo start code",
                    kMaxUnit);
        pending.clear();
        hasSlice = false;
        isIDR = false;
        skipPicture = true;
        return;
      }
      pending.insert(pending.end(), nal, nal + size);
      hasSlice = true;
      isIDR = idr;
      break;
    }
    case 7:
      lastSPS.assign(nal, nal + size);
      break;
    case 8:
      lastPPS.assign(nal, nal + size);
      break;
    case 9:
      skipPicture = false;
      if (hasSlice) flush(duration, out);
      break;
    default:
      break;
  }
}

void NALSplitter::flush(std::chrono::nanoseconds duration, std::vector<AccessUnit>& out) {
  out.push_back(
      AccessUnit{std::vector<std::uint8_t>(pending.begin(), pending.end()), duration, isIDR});
  pending.clear();
  hasSlice = false;
  isIDR = false;
}

}  // namespace tessaran::capture
