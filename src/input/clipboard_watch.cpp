// The portable side of the clipboard watcher: what is worth reporting.
#include <mutex>

#include "input.h"
#include "input_platform.h"

namespace tessaran::input {
namespace {

// The text both sides are known to have: the one the viewer last put on the clipboard, or the
// one last reported. A change to that same text is no news.
struct Known {
  std::mutex mu;
  std::string text;
};

Known& known() {
  static Known k;
  return k;
}

// True when text differs from the known text, which it then becomes.
bool isNews(const std::string& text) {
  Known& k = known();
  std::lock_guard lock(k.mu);
  if (text == k.text) return false;
  k.text = text;
  return true;
}

}  // namespace

std::string clipboardForm(std::string_view text) {
  return sanitizeUtf8(text.substr(0, text.find('\0')));
}

void clipboardSetHere(std::string text) {
  Known& k = known();
  std::lock_guard lock(k.mu);
  k.text = std::move(text);
}

ClipboardWatcher::ClipboardWatcher(std::function<void(const std::string&)> onText) {
  auto changed = [onText = std::move(onText)](ClipboardChange c) {
    if (c.tooLarge) {
      log::Printf("[input] Appunti del PC host oltre {} byte: non inviati al viewer", kMaxText);
      return;
    }
    std::string text = clipboardForm(c.text);
    if (text.empty() || !isNews(text)) return;
    onText(text);
  };
  Error err;
  watch_ = watchClipboard(std::move(changed), kMaxText, err);
  if (!watch_) log::Printf("[input] Appunti del PC host non osservabili: {}", err.Text());
}

ClipboardWatcher::~ClipboardWatcher() = default;

}  // namespace tessaran::input
