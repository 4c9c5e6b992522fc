// The host's messages on the control channel, through a stand-in for the data channel.
#include "viewer_notices.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace tessaran::webrtcagent {
namespace {

using ::testing::ElementsAre;

// Stands in for the data channel: keeps what was sent.
struct Sent {
  std::mutex mu;
  std::vector<std::string> texts;

  ViewerNotices::Sender Sender() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      texts.emplace_back(t);
      return Error();
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
};

const protocol::StreamInfo kInitial{"", 60, "10M", "nvenc", 1280, 720};

TEST(ViewerNotices, WhatHappenedBeforeTheChannelOpenedIsSentOnOpening) {
  ViewerNotices v(kInitial);
  v.EncoderChanged("x264", "gdigrab");  // the fallback, before the viewer's channel opened
  v.CaptureFailed("Nessuno schermo");
  v.Clipboard("not sent: no channel yet");
  Sent sent;
  v.Open(sent.Sender());
  EXPECT_THAT(sent.Texts(), ElementsAre(R"({"type":"stream","preset":"","fps":60,"bitrate":"10M",)"
                                        R"("encoder":"x264","width":1280,"height":720,)"
                                        R"("source":"gdigrab"})",
                                        R"({"type":"capture_error","text":"Nessuno schermo"})"));
}

TEST(ViewerNotices, QualityChangesFailuresAndClipboardWhileOpen) {
  ViewerNotices v(kInitial);
  Sent sent;
  v.Open(sent.Sender());
  v.Streaming({"light", 30, "3M", "nvenc", 1920, 1080});
  v.EncoderChanged("x264", "");
  v.EncoderChanged("x264", "");  // unchanged: nothing new to say
  v.CaptureFailed("Errore \"x\" <b>");
  v.Clipboard("ciao €\n");
  v.Clipboard(std::string(ViewerNotices::kMaxMessage, 'a'));  // larger than a message may be
  v.Close();
  v.Clipboard("after the end");
  v.CaptureFailed("after the end");
  EXPECT_THAT(sent.Texts(),
              ElementsAre(R"({"type":"stream","preset":"","fps":60,"bitrate":"10M",)"
                          R"("encoder":"nvenc","width":1280,"height":720})",
                          R"({"type":"stream","preset":"light","fps":30,"bitrate":"3M",)"
                          R"("encoder":"nvenc","width":1920,"height":1080})",
                          R"({"type":"stream","preset":"light","fps":30,"bitrate":"3M",)"
                          R"("encoder":"x264","width":1920,"height":1080})",
                          R"({"type":"capture_error","text":"Errore \"x\" \u003cb\u003e"})",
                          "{\"type\":\"clipboard\",\"text\":\"ciao \xE2\x82\xAC\\n\"}"));
}

TEST(ViewerNotices, ANewCaptureForgetsTheEarlierFailure) {
  ViewerNotices v(kInitial);
  v.CaptureFailed("old");
  v.Streaming({"ultra", 60, "14M", "x264", 1280, 720});
  Sent sent;
  v.Open(sent.Sender());
  EXPECT_THAT(sent.Texts(), ElementsAre(R"({"type":"stream","preset":"ultra","fps":60,)"
                                        R"("bitrate":"14M","encoder":"x264","width":1280,)"
                                        R"("height":720})"));
}

// The clipboard watcher runs from the opening to the closing; its thread may be reporting while
// the channel closes.
TEST(ViewerNotices, TheClipboardWatcherLivesWhileTheChannelIsOpen) {
  struct Watcher {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Watcher() {
      stop = true;
      thread.join();
    }
  };
  std::atomic<int> started{0}, stopped{0};
  auto watch = [&](ViewerNotices& self) -> std::shared_ptr<void> {
    started++;
    auto w = std::make_shared<Watcher>();
    w->thread = std::thread([&self, w = w.get()] {
      while (!w->stop) self.Clipboard("x");
    });
    return std::shared_ptr<void>(w.get(), [w, &stopped](void*) mutable {
      w.reset();
      stopped++;
    });
  };
  ViewerNotices v(kInitial, watch);
  Sent sent;
  v.Open(sent.Sender());
  EXPECT_EQ(started, 1);
  while (sent.Texts().size() < 10) std::this_thread::yield();
  v.Close();
  EXPECT_EQ(stopped, 1);
  const std::size_t n = sent.Texts().size();
  v.Clipboard("late");
  EXPECT_EQ(sent.Texts().size(), n);
  // Once closed it does not open again.
  v.Open(sent.Sender());
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace tessaran::webrtcagent
