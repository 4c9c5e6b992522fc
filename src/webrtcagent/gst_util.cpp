// GStreamer's start-up and the wait for a promise's reply.
#include <atomic>

#include "rtc_internal.h"

namespace tessaran::webrtcagent {

namespace {

constexpr auto kPromiseTimeout = std::chrono::seconds(20);

// GLib and the libraries on it (GStreamer, libnice) report problems through GLib's log, which
// would print raw lines of its own on standard error: they go to our log instead, in our form.
// Debug and informational messages are dropped.
GLogWriterOutput writeGLibLog(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                G_LOG_LEVEL_MESSAGE)) == 0) {
    return G_LOG_WRITER_HANDLED;
  }
  std::string_view domain = "GLib", message;
  for (gsize i = 0; i < n; i++) {
    const GLogField& f = fields[i];
    if (f.value == nullptr) continue;
    std::string_view value = f.length < 0 ? std::string_view(static_cast<const char*>(f.value))
                                          : std::string_view(static_cast<const char*>(f.value),
                                                             static_cast<std::size_t>(f.length));
    if (g_strcmp0(f.key, "GLIB_DOMAIN") == 0) domain = value;
    if (g_strcmp0(f.key, "MESSAGE") == 0) message = value;
  }
  // A STUN server that cannot be resolved (a LAN without internet) is said once, not on every
  // connection; libnice's note that a closing agent still refreshes its TURN allocations is
  // what every session with TURN says when it ends.
  if (message.find("Can't resolve STUN server") != std::string_view::npos) {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return G_LOG_WRITER_HANDLED;
    log::Printf(
        "[webrtc] Server STUN non raggiungibile (rete senza internet?): {}; l'avviso non "
        "sarà ripetuto",
        message.substr(message.find("Can't resolve")));
    return G_LOG_WRITER_HANDLED;
  }
  if (message.find("alive TURN refreshes") != std::string_view::npos) return G_LOG_WRITER_HANDLED;
  const bool error = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
  log::Printf("[webrtc] {} della libreria {}: {}", error ? "Errore" : "Avviso", domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void RouteGLibLog() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(writeGLibLog, nullptr, nullptr); });
}

void InitGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    RouteGLibLog();
    gst_init(nullptr, nullptr);
    // The streaming threads of an ended session go back to GLib's pool of unused threads, still
    // named after the element they served, and stay there 15 s by default; a session that
    // follows soon reuses them anyway, so idle ones may end after a second.
    g_thread_pool_set_max_idle_time(1000);
  });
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
