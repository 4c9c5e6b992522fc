// What the notice shows and where, the same on every platform: the state behind the window
// (the session, the question and its countdown), the texts that follow from it and where the
// window and its buttons go. The platform files only draw it and report clicks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core.h"
#include "notice.h"

namespace tessaran::notice {

// What the window shows.
struct View {
  enum Mode { Hidden, Session, Asking } mode = Hidden;
  std::string line1, line2;
  bool operator==(const View&) const = default;
};

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// The window, in screen coordinates, and its buttons, in the window's.
struct Layout {
  Box window, end, allow, deny;
};

// The window of the given size in the top right corner of a screen screenWidth wide, margin
// away from its edges; the buttons at the window's right end, centred in its height: "Termina"
// alone, "Rifiuta" in the same place and "Consenti" left of it.
Layout PlaceNotice(int screenWidth, int width, int height, int buttonWidth, int buttonHeight,
                   int margin);

// The state behind the window, safe from any thread. The callbacks it hands back are for the
// caller to run after the call (never under its lock).
class NoticeState {
 public:
  // clockNow gives the local time of day as the session line shows it ("14:05").
  explicit NoticeState(std::string (*clockNow)()) : clockNow_(clockNow) {}

  void ShowSession(const std::string& from, std::function<void()> end);
  void HideSession();
  void Ask(const std::string& from, std::chrono::milliseconds timeout,
           std::function<void(Notice::Answer)> answer);
  void CancelAsk();

  // A click on "Termina", or on "Consenti" / "Rifiuta", while the window showed shown: the
  // callback to run, empty when the click comes too late (the window showed something else).
  std::function<void()> ClickEnd(View::Mode shown);
  std::function<void(Notice::Answer)> ClickAnswer(View::Mode shown);
  // The question's answer, taken when nobody can click any longer (run it with TimedOut).
  std::function<void(Notice::Answer)> Withdraw();

  // What the window shows at now. A question whose time is up is taken into *expired (to run
  // with TimedOut); *untilDeadline is the time left to a question still open.
  View Current(Clock::time_point now, std::function<void(Notice::Answer)>* expired,
               Clock::duration* untilDeadline = nullptr);

 private:
  std::string (*clockNow_)();
  std::mutex mu_;  // guards the fields below
  bool session_ = false;
  std::string sessionFrom_, sessionText_;
  std::function<void()> end_;
  std::string askFrom_;
  Clock::time_point askDeadline_{};
  std::function<void(Notice::Answer)> answer_;
};

}  // namespace tessaran::notice
