#include "notice_view.h"

#include <algorithm>
#include <utility>

namespace tessaran::notice {

Layout PlaceNotice(int screenWidth, int width, int height, int buttonWidth, int buttonHeight,
                   int margin) {
  Layout l;
  l.window = {std::max(0, screenWidth - width - margin), margin, width, height};
  const int y = (height - buttonHeight) / 2;
  const int right = width - margin - buttonWidth;
  l.end = {right, y, buttonWidth, buttonHeight};
  l.deny = l.end;
  l.allow = {right - buttonWidth - margin, y, buttonWidth, buttonHeight};
  return l;
}

void NoticeState::ShowSession(const std::string& from, std::function<void()> end) {
  std::lock_guard lock(mu_);
  // The same viewer again (a new peer connection): it has been here since it came.
  if (!session_ || from != sessionFrom_) sessionText_ = "da " + from + ", dalle " + clockNow_();
  session_ = true;
  sessionFrom_ = from;
  end_ = std::move(end);
}

void NoticeState::HideSession() {
  std::lock_guard lock(mu_);
  session_ = false;
  end_ = nullptr;
}

void NoticeState::Ask(const std::string& from, std::chrono::milliseconds timeout,
                      std::function<void(Notice::Answer)> answer) {
  std::lock_guard lock(mu_);
  askFrom_ = from;
  askDeadline_ = Clock::now() + timeout;
  answer_ = std::move(answer);
}

void NoticeState::CancelAsk() {
  std::lock_guard lock(mu_);
  answer_ = nullptr;
}

std::function<void()> NoticeState::ClickEnd(View::Mode shown) {
  std::lock_guard lock(mu_);
  if (!session_ || shown != View::Session) return nullptr;
  session_ = false;
  return std::exchange(end_, nullptr);
}

std::function<void(Notice::Answer)> NoticeState::ClickAnswer(View::Mode shown) {
  std::lock_guard lock(mu_);
  if (shown != View::Asking) return nullptr;
  return std::exchange(answer_, nullptr);
}

std::function<void(Notice::Answer)> NoticeState::Withdraw() {
  std::lock_guard lock(mu_);
  return std::exchange(answer_, nullptr);
}

View NoticeState::Current(Clock::time_point now, std::function<void(Notice::Answer)>* expired,
                          Clock::duration* untilDeadline) {
  std::lock_guard lock(mu_);
  if (answer_ && now >= askDeadline_) *expired = std::exchange(answer_, nullptr);
  if (untilDeadline != nullptr) *untilDeadline = answer_ ? askDeadline_ - now : Clock::duration{};
  if (answer_) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(askDeadline_ - now).count();
    return {View::Asking, fmt::format("{}: da {}", kAskTitle, askFrom_),
            fmt::format("Consentire? Rifiuto automatico tra {} s", s)};
  }
  if (session_) return {View::Session, kSessionTitle, sessionText_};
  return {};
}

}  // namespace tessaran::notice
