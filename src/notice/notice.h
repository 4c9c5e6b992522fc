// What the person at the PC sees of a remote session: a small window, always on top, that says
// the PC is driven from elsewhere, from where and since when, with a button that ends the
// session; and the question whether a viewer may come in, answered by a click.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tessaran::notice {

// Texts of the window (also the names the tests look the window and its buttons up by).
inline constexpr const char* kSessionTitle = "PC controllato da remoto";
inline constexpr const char* kAskTitle = "Richiesta di controllo remoto";
inline constexpr const char* kEndButton = "Termina";
inline constexpr const char* kAllowButton = "Consenti";
inline constexpr const char* kDenyButton = "Rifiuta";

// One window on the screen of the PC, shown and hidden from any thread. Its own thread draws it
// and calls the callbacks below, never while a lock of the Notice is held; the destructor
// stops and joins that thread.
class Notice {
 public:
  virtual ~Notice() = default;

  // False when there is no screen to show anything on: nobody can answer a question then.
  virtual bool Available() const = 0;

  // Shows the session notice: from where the viewer drives the PC, since now. end runs when
  // the person clicks "Termina". Replaces the notice shown before.
  virtual void ShowSession(const std::string& from, std::function<void()> end) = 0;
  virtual void HideSession() = 0;

  enum class Answer { Allowed, Denied, TimedOut };
  // Asks whether the viewer from `from` may drive the PC. answer runs exactly once (unless the
  // question is withdrawn first): Allowed on "Consenti", Denied on "Rifiuta", TimedOut once
  // timeout has passed without a click, or at once when there is no screen. A new question
  // withdraws the one before.
  virtual void Ask(const std::string& from, std::chrono::milliseconds timeout,
                   std::function<void(Answer)> answer) = 0;
  // Withdraws the question: its answer never runs.
  virtual void CancelAsk() = 0;
};

// The platform's notice (an override-redirect window on X11, a topmost tool window on Windows,
// left out of screen captures where the system allows it).
std::unique_ptr<Notice> NewNotice();

}  // namespace tessaran::notice
