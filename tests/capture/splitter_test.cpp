#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "test_util.h"

using namespace tessaran;
using namespace tessaran::capture;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Bytes kSC3 = {0, 0, 1};
const Bytes kSC4 = {0, 0, 0, 1};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A NAL unit with its start code; slices get a first_mb_in_slice of 0 (first slice of a
// picture) unless firstMB says otherwise. tag makes units tell apart.
Bytes nal(int type, std::uint8_t tag, bool firstMB = true, const Bytes& sc = kSC3) {
  Bytes b = sc;
  b.push_back(static_cast<std::uint8_t>(0x60 | type));
  if (type == 1 || type == 5) b.push_back(firstMB ? 0x88 : 0x40);  // ue(v) 0 is "1", 1 is "010"
  b.push_back(tag);
  b.push_back(0xAB);
  return b;
}
Bytes aud() { return nal(9, 0xF0, true, kSC4); }

std::vector<AccessUnit> feedAll(NALSplitter& s, const Bytes& data, std::size_t chunk) {
  std::vector<AccessUnit> out;
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    std::size_t n = std::min(chunk, data.size() - i);
    for (auto& u : s.Feed({data.data() + i, n}, 1ms)) out.push_back(std::move(u));
  }
  return out;
}

struct Want {
  Bytes data;
  bool key;
};

struct Case {
  const char* name;
  Bytes stream;
  std::vector<Want> units;
};

}  // namespace

TEST(NALSplitter, StreamsGiveTheirUnitsWholeOrInAnyChunking) {
  const Bytes sps = nal(7, 1, true, kSC4), pps = nal(8, 2, true, kSC4), sei = nal(6, 3);
  const Bytes sps2 = nal(7, 4, true, kSC4);
  const Bytes a = nal(1, 0xA), b = nal(1, 0xB), idr = nal(5, 0x1D);
  const Bytes idr0 = nal(5, 0x10), idr1 = nal(5, 0x11, false), idr2 = nal(5, 0x12, false);
  const Bytes p0 = nal(1, 0x20), p1 = nal(1, 0x21, false);
  const Bytes tail = kSC3;  // the start code that terminates the NAL unit before it

  std::vector<Case> cases = {
      {"delimited slices: the second waits for the next start code",
       cat({aud(), a, aud(), b}),
       {{a, false}}},
      {"IDR picture carries SPS and PPS; delimiters and SEI are dropped",
       cat({aud(), sps, pps, sei, idr, aud(), tail}),
       {{cat({sps, pps, idr}), true}}},
      {"IDR slice before any parameter set is sent alone", cat({idr, aud(), tail}), {{idr, true}}},
      {"a later parameter set affects only later IDR units; P units carry none",
       cat({sps, pps, aud(), idr, sps2, aud(), a, aud(), idr, aud(), tail}),
       {{cat({sps, pps, idr}), true}, {a, false}, {cat({sps2, pps, idr}), true}}},
      {"all slices of a picture make one unit, parameter sets once",
       cat({aud(), sps, pps, idr0, idr1, idr2, aud(), p0, p1, aud(), tail}),
       {{cat({sps, pps, idr0, idr1, idr2}), true}, {cat({p0, p1}), false}}},
      {"without delimiters a slice with first_mb_in_slice 0 starts the next picture",
       cat({sps, pps, idr0, idr1, p0, p1, p0, tail}),
       {{cat({sps, pps, idr0, idr1}), true}, {cat({p0, p1}), false}}},
      {"a slice of another kind starts the next picture",
       cat({aud(), p0, nal(5, 0x30, false), aud(), tail}),
       {{p0, false}, {nal(5, 0x30, false), true}}},
      {"extra zeros in front of a four-byte start code stay with the NAL unit before",
       cat({aud(), a, Bytes{0, 0}, aud(), tail}),
       {{cat({a, Bytes{0, 0}}), false}}},
      {"empty NAL units and garbage in front of the first start code give nothing",
       cat({Bytes{7, 0, 9, 1, 0, 0}, kSC3, kSC4, aud(), kSC3, a, aud(), tail}),
       {{a, false}}},
      {"the unit left when the stream ends is never returned",
       cat({aud(), a, aud(), b, aud()}),
       {{a, false}}},
  };

  for (const Case& c : cases) {
    for (std::size_t chunk : {c.stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      NALSplitter s;
      auto got = feedAll(s, c.stream, chunk);
      ASSERT_EQ(got.size(), c.units.size());
      for (std::size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].Data, c.units[i].data) << "unit " << i;
        EXPECT_EQ(got[i].IsKeyFrame, c.units[i].key) << "unit " << i;
      }
    }
  }
}

TEST(NALSplitter, StartCodeSplitAcrossChunksAndDurationsPerCall) {
  NALSplitter s;
  const Bytes a = nal(1, 0xA), b = nal(1, 0xB);
  // 00 00 | 00 01: one four-byte start code, reported at its first zero.
  EXPECT_TRUE(s.Feed(cat({aud(), a, Bytes{0, 0}}), 1ms).empty());
  EXPECT_TRUE(s.Feed({}, 9ms).empty());
  auto u = s.Feed(cat({Bytes{0, 1, 0x69}, b, aud(), a, aud(), kSC3}), 7ms);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].Data, a);  // no trailing zero: the start code began at the first zero
  EXPECT_EQ(u[1].Data, b);
  EXPECT_EQ(u[2].Data, a);
  for (const auto& x : u) EXPECT_EQ(x.Duration, 7ms);
}

// A chunk that ends a picture hands the picture over at once; a picture in several pieces
// comes out with its last piece; a claimed end that the next chunk contradicts turns the rule
// off for good, and cutting goes on by start codes.
TEST(NALSplitter, PictureEndsHandThePictureOverAtOnce) {
  std::vector<std::string> lines;
  log::SetTestSink([&](std::string_view l) { lines.emplace_back(l); });
  const Bytes sps = nal(7, 1, true, kSC4), pps = nal(8, 2, true, kSC4);
  const Bytes idr0 = nal(5, 0x10), idr1 = nal(5, 0x11, false);
  const Bytes p0 = nal(1, 0x20), p1 = nal(1, 0x21, false);
  {
    NALSplitter s;
    auto u = s.Feed(cat({aud(), sps, pps, idr0, idr1}), 5ms, true);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].Data, cat({sps, pps, idr0, idr1}));
    EXPECT_TRUE(u[0].IsKeyFrame);
    EXPECT_EQ(u[0].Duration, 5ms);
    // The next picture in three pieces: nothing until the piece that ends it.
    const Bytes pic = cat({aud(), p0, p1});
    EXPECT_TRUE(s.Feed({pic.data(), 3}, 5ms, false).empty());
    EXPECT_TRUE(s.Feed({pic.data() + 3, 8}, 5ms, false).empty());
    u = s.Feed({pic.data() + 11, pic.size() - 11}, 5ms, true);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].Data, cat({p0, p1}));
    // Two pictures in one chunk (a writer that merged them) still come out as two.
    u = s.Feed(cat({aud(), p0, aud(), p1}), 5ms, true);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].Data, p0);
    EXPECT_EQ(u[1].Data, p1);
  }
  EXPECT_TRUE(lines.empty());
  {
    NALSplitter s;
    // The end claimed after "p0's first half" was not one: the next chunk goes on mid-NAL.
    const Bytes pic = cat({aud(), p0});
    auto u = s.Feed({pic.data(), pic.size() - 2}, 5ms, true);
    ASSERT_EQ(u.size(), 1u);  // what was already there went out: the writer's fault
    u = s.Feed(cat({Bytes(pic.end() - 2, pic.end()), aud(), p1}), 5ms, true);
    EXPECT_TRUE(u.empty());  // no more trust: p1 waits for the next start code
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("si taglia solo sugli start code"), std::string::npos);
    u = s.Feed(cat({aud(), p0}), 5ms, true);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].Data, p1);
  }
  log::SetTestSink({});
}

namespace {

// NAL unit types and first_mb_in_slice flags of the slices in one unit, in order.
struct Shape {
  std::vector<int> types;
  std::vector<bool> firstMB0;
};
Shape shapeOf(const Bytes& d) {
  Shape s;
  for (std::size_t i = 0; i + 3 < d.size(); i++) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      int type = d[i + 3] & 0x1F;
      s.types.push_back(type);
      if ((type == 1 || type == 5) && i + 4 < d.size()) s.firstMB0.push_back(d[i + 4] & 0x80);
      i += 2;
    }
  }
  return s;
}

}  // namespace

// A real x264 stream with several slices per picture, cut at random places, gives exactly the
// units it gives when fed whole: one per picture, parameter sets in front of each IDR picture.
TEST(NALSplitter, RealStreamInRandomChunksMatchesWholeStream) {
  captest::TempDir dir;
  auto file = dir.Path() / "stream.h264";
  auto args = BuildFFmpegArgs(25, "2M", "x264");
  auto enc = std::find(args.begin(), args.end(), "-pix_fmt");
  ASSERT_NE(enc, args.end());
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=s=1280x720:r=25"
      " -frames:v 60 -threads 4";
  for (auto it = enc; it != args.end(); ++it) cmd += " '" + *it + "'";
  cmd += " > '" + file.string() + "'";
  ASSERT_TRUE(captest::Run(cmd)) << cmd;
  std::string raw = captest::ReadFile(file);
  Bytes stream(raw.begin(), raw.end());

  NALSplitter whole;
  auto want = whole.Feed(stream, 40ms);
  ASSERT_EQ(want.size(), 59u);  // the last picture stays pending: nothing follows it
  ASSERT_TRUE(want[0].IsKeyFrame);
  std::size_t multiSlice = 0;
  for (const auto& u : want) {
    Shape s = shapeOf(u.Data);
    ASSERT_FALSE(s.firstMB0.empty());
    EXPECT_TRUE(s.firstMB0[0]);  // each unit starts a picture ...
    for (std::size_t i = 1; i < s.firstMB0.size(); i++) EXPECT_FALSE(s.firstMB0[i]);  // ... once
    if (s.firstMB0.size() > 1) multiSlice++;
    if (u.IsKeyFrame) {
      ASSERT_GE(s.types.size(), 3u);
      EXPECT_EQ(s.types[0], 7);
      EXPECT_EQ(s.types[1], 8);
      for (std::size_t i = 2; i < s.types.size(); i++) EXPECT_EQ(s.types[i], 5);
    } else {
      for (int t : s.types) EXPECT_EQ(t, 1);
    }
  }
  EXPECT_EQ(multiSlice, want.size()) << "every picture should have several slices";

  // Fed as FFmpeg writes it (each picture in 32 KiB pieces and a shorter last one, the end of
  // a picture known from that last write): the same units, each from the write that ends its
  // picture, and the last picture too.
  {
    std::vector<std::size_t> starts;  // the delimiter in front of each picture
    for (std::size_t i = 0; i + 4 < stream.size(); i++) {
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
          (stream[i + 4] & 0x1F) == 9) {
        starts.push_back(i);
      }
    }
    ASSERT_EQ(starts.size(), want.size() + 1);
    starts.push_back(stream.size());
    NALSplitter s;
    std::size_t bigPictures = 0;
    for (std::size_t k = 0; k + 1 < starts.size(); k++) {
      const std::size_t size = starts[k + 1] - starts[k];
      if (size >= 32768) bigPictures++;
      for (std::size_t off = 0; off < size; off += 32768) {
        const std::size_t n = std::min<std::size_t>(32768, size - off);
        const bool last = off + n == size && n < 32768;
        auto got = s.Feed({stream.data() + starts[k] + off, n}, 40ms, last);
        if (!last) {
          ASSERT_TRUE(got.empty()) << "picture " << k;
          continue;
        }
        ASSERT_EQ(got.size(), 1u) << "picture " << k;
        if (k < want.size()) {
          ASSERT_EQ(got[0].Data, want[k].Data) << "picture " << k;
          ASSERT_EQ(got[0].IsKeyFrame, want[k].IsKeyFrame);
        }
      }
    }
    EXPECT_GT(bigPictures, 0u) << "no picture took several writes";
  }

  std::mt19937 rng(12345);
  for (int round = 0; round < 20; round++) {
    NALSplitter s;
    std::vector<AccessUnit> got;
    std::uniform_int_distribution<std::size_t> size(0, round < 10 ? 64 : 70000);
    for (std::size_t i = 0; i < stream.size();) {
      std::size_t n = std::min(size(rng), stream.size() - i);
      for (auto& u : s.Feed({stream.data() + i, n}, 40ms)) got.push_back(std::move(u));
      i += n;
    }
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (std::size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].Data, want[i].Data) << "round " << round << " unit " << i;
      ASSERT_EQ(got[i].IsKeyFrame, want[i].IsKeyFrame);
    }
  }
}

// Past its bounds the splitter drops the oversized data with one log line and picks up the
// stream again at the next start code.
TEST(NALSplitter, OversizedDataIsDroppedAndTheStreamResumes) {
  std::vector<std::string> lines;
  log::SetTestSink([&](std::string_view l) { lines.emplace_back(l); });
  const Bytes a = nal(1, 0xA), b = nal(1, 0xB);

  struct Over {
    const char* name;
    std::size_t sliceSize;  // one slice of this many bytes ...
    int slicesPerPicture;   // ... repeated in one picture
    const char* line;       // the limit that must fire, and no other
  };
  for (Over o : {Over{"one NAL unit without end", NALSplitter::kMaxBuffered + 4096, 1,
                      "[capture] Unità NAL oltre 16777216 byte: dati scartati fino al prossimo "
                      "start code"},
                 Over{"one picture of many slices", NALSplitter::kMaxUnit / 4 + 1024, 5,
                      "[capture] Access unit oltre 16777216 byte: scartata fino al prossimo "
                      "start code"}}) {
    SCOPED_TRACE(o.name);
    lines.clear();
    NALSplitter s;
    std::vector<AccessUnit> got;
    auto feed = [&](const Bytes& d) {
      for (std::size_t i = 0; i < d.size(); i += 32768) {
        std::size_t n = std::min<std::size_t>(32768, d.size() - i);
        for (auto& u : s.Feed({d.data() + i, n}, 1ms)) got.push_back(std::move(u));
      }
    };
    feed(cat({aud(), a, aud()}));
    for (int k = 0; k < o.slicesPerPicture; k++) {
      Bytes slice = nal(1, 0xC, k == 0);
      slice.resize(o.sliceSize, 0x55);
      feed(slice);
    }
    feed(cat({aud(), b, aud(), kSC3}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Data, a);
    EXPECT_EQ(got[1].Data, b);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(o.line), std::string::npos) << lines[0];
  }
  log::SetTestSink({});
}
