// GStreamer's start-up and the wait for a promise's reply.
#include "rtc_internal.h"

namespace tessaran::webrtcagent {

namespace {
constexpr auto kPromiseTimeout = std::chrono::seconds(20);
}  // namespace

void InitGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

PromiseWait::PromiseWait() {
  state_ = std::make_shared<State>();
  auto* held = new std::shared_ptr<State>(state_);
  promise_ = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& st = *static_cast<std::shared_ptr<State>*>(data);
        std::lock_guard lock(st->mu);
        st->done = true;
        st->cv.notify_all();
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

PromiseWait::~PromiseWait() { gst_promise_unref(promise_); }

Error PromiseWait::Wait(std::string_view what, const GstStructure** reply) {
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, kPromiseTimeout, [&] { return state_->done; })) {
      lock.unlock();
      gst_promise_interrupt(promise_);
      return Error(fmt::format("{}: tempo scaduto", what));
    }
  }
  if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
    return Error(fmt::format("{}: interrotto", what));
  }
  const GstStructure* r = gst_promise_get_reply(promise_);
  if (r != nullptr && gst_structure_has_field(r, "error")) {
    GError* gerr = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &gerr, nullptr);
    std::string text = gerr != nullptr ? gerr->message : "errore sconosciuto";
    if (gerr != nullptr) g_error_free(gerr);
    return Error(fmt::format("{}: {}", what, text));
  }
  if (reply != nullptr) *reply = r;
  return {};
}

}  // namespace tessaran::webrtcagent
