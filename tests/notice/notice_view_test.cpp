#include "notice_view.h"

#include <gtest/gtest.h>

namespace tessaran::notice {
namespace {

using namespace std::chrono_literals;
using Answer = Notice::Answer;

bool inside(const Box& inner, const Box& outer) {
  return inner.x >= 0 && inner.y >= 0 && inner.x + inner.w <= outer.w &&
         inner.y + inner.h <= outer.h;
}

TEST(NoticeLayout, TopRightCornerWithTheButtonsInsideAndApart) {
  struct Case {
    int screen, width, height, buttonW, buttonH, margin;
  } cases[] = {
      {1280, 420, 70, 84, 26, 8},  // the X11 window
      {1920, 440, 76, 86, 28, 8},  // the Windows one
      {300, 420, 70, 84, 26, 8},   // a screen narrower than the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    const Layout l = PlaceNotice(c.screen, c.width, c.height, c.buttonW, c.buttonH, c.margin);
    EXPECT_EQ(l.window.x, std::max(0, c.screen - c.width - c.margin));
    EXPECT_EQ(l.window.y, c.margin);
    EXPECT_EQ(l.window.w, c.width);
    for (const Box& b : {l.end, l.allow, l.deny}) {
      EXPECT_TRUE(inside(b, l.window));
      EXPECT_EQ(b.y, (c.height - c.buttonH) / 2);
    }
    EXPECT_EQ(l.end.x + l.end.w, c.width - c.margin);
    EXPECT_EQ(l.deny.x, l.end.x);  // "Rifiuta" takes the place of "Termina"
    EXPECT_EQ(l.allow.x + l.allow.w + c.margin, l.deny.x);
  }
}

std::string fixedClock() { return "14:05"; }

TEST(NoticeState, QuestionCountsDownAndExpiresIntoTimedOut) {
  NoticeState s(fixedClock);
  std::function<void(Answer)> expired;
  EXPECT_EQ(s.Current(Clock::now(), &expired).mode, View::Hidden);

  s.ShowSession("192.0.2.7", [] {});
  std::vector<Answer> answers;
  s.Ask("198.51.100.9", 3s, [&](Answer a) { answers.push_back(a); });
  const auto t0 = Clock::now();
  Clock::duration left{};
  View v = s.Current(t0 + 1500ms, &expired, &left);
  EXPECT_EQ(v.mode, View::Asking);
  EXPECT_EQ(v.line1, "Richiesta di controllo remoto: da 198.51.100.9");
  EXPECT_EQ(v.line2, "Consentire? Rifiuto automatico tra 2 s");  // whole seconds, rounded up
  EXPECT_GT(left, 1s);
  EXPECT_FALSE(expired);

  // At the deadline the answer is handed out once, and the session shows again.
  v = s.Current(t0 + 3s, &expired, &left);
  ASSERT_TRUE(expired);
  expired(Answer::TimedOut);
  EXPECT_EQ(answers, std::vector<Answer>{Answer::TimedOut});
  EXPECT_EQ(v, (View{View::Session, "PC controllato da remoto", "da 192.0.2.7, dalle 14:05"}));
  std::function<void(Answer)> again;
  s.Current(t0 + 4s, &again);
  EXPECT_FALSE(again);
  EXPECT_FALSE(s.ClickAnswer(View::Asking));
}

TEST(NoticeState, ClicksCountOnlyOnWhatWasShown) {
  NoticeState s(fixedClock);
  int ended = 0;
  s.ShowSession("a", [&] { ++ended; });
  s.Ask("b", 30s, [](Answer) {});
  // A click on a button of the view before: the question came meanwhile.
  EXPECT_FALSE(s.ClickEnd(View::Asking));
  EXPECT_FALSE(s.ClickAnswer(View::Session));
  auto answer = s.ClickAnswer(View::Asking);
  EXPECT_TRUE(answer);
  EXPECT_FALSE(s.ClickAnswer(View::Asking));  // once

  auto end = s.ClickEnd(View::Session);
  ASSERT_TRUE(end);
  end();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(s.ClickEnd(View::Session));
  std::function<void(Answer)> expired;
  EXPECT_EQ(s.Current(Clock::now(), &expired).mode, View::Hidden);

  // A withdrawn question is never answered.
  s.Ask("c", 30s, [](Answer) {});
  s.CancelAsk();
  EXPECT_FALSE(s.Withdraw());
}

TEST(NoticeState, TheSameViewerAgainKeepsItsArrivalTime) {
  static int calls = 0;
  NoticeState s(+[] { return std::string(++calls == 1 ? "09:00" : "10:00"); });
  std::function<void(Answer)> expired;
  s.ShowSession("a", [] {});
  s.ShowSession("a", [] {});  // a new peer connection of the same viewer
  EXPECT_EQ(s.Current(Clock::now(), &expired).line2, "da a, dalle 09:00");
  s.ShowSession("b", [] {});
  EXPECT_EQ(s.Current(Clock::now(), &expired).line2, "da b, dalle 10:00");
}

}  // namespace
}  // namespace tessaran::notice
