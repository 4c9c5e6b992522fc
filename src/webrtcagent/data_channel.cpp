// The data channels the browser opens: webrtcbin's signals turned into the handlers of
// DataChannel, each delivered once and never after the session has closed.
#include "rtc_internal.h"

namespace tessaran::webrtcagent {

DataChannel::Impl::~Impl() {
  if (channel != nullptr) gst_object_unref(channel);
}

void DataChannel::Impl::FireOpen() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    opened = true;
    if (!onOpen || openDelivered || closed) return;
    openDelivered = true;
    fn = onOpen;
  }
  fn();
}

void DataChannel::Impl::FireClose() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    closed = true;
    if (!onClose || closeDelivered) return;
    closeDelivered = true;
    fn = onClose;
  }
  fn();
}

void DataChannel::Impl::FireMessage(std::string_view data) {
  std::shared_ptr<std::function<void(std::string_view)>> fn;
  {
    std::lock_guard lock(mu);
    fn = onMessage;
  }
  if (fn && *fn) (*fn)(data);
}

int DataChannel::Impl::ReadyState() const {
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &st, nullptr);
  return st;
}

void DataChannel::Impl::Connect() {
  handlerIDs.push_back(g_signal_connect(channel, "on-open",
                                        G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                                          auto* impl = static_cast<Impl*>(self);
                                          if (!impl->sessionClosed) impl->FireOpen();
                                        }),
                                        this));
  handlerIDs.push_back(g_signal_connect(channel, "on-close",
                                        G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                                          auto* impl = static_cast<Impl*>(self);
                                          if (!impl->sessionClosed) impl->FireClose();
                                        }),
                                        this));
  handlerIDs.push_back(
      g_signal_connect(channel, "on-message-string",
                       G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* str, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         if (impl->sessionClosed || str == nullptr) return;
                         impl->FireMessage(std::string_view(str));
                       }),
                       this));
  handlerIDs.push_back(
      g_signal_connect(channel, "on-message-data",
                       G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         if (impl->sessionClosed || bytes == nullptr) return;
                         gsize n = 0;
                         const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
                         impl->FireMessage(std::string_view(p != nullptr ? p : "", n));
                       }),
                       this));
  if (ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    std::lock_guard lock(mu);
    opened = true;
  }
}

void DataChannel::Impl::Disconnect() {
  for (gulong id : handlerIDs) g_signal_handler_disconnect(channel, id);
  handlerIDs.clear();
}

std::string DataChannel::Label() const { return impl_->label; }

bool DataChannel::IsOpen() const {
  if (impl_->sessionClosed) return false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return false;
  }
  return impl_->ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

Error DataChannel::SendText(std::string_view text) {
  if (!IsOpen()) return Error("canale dati non aperto");
  std::string copy(text);
  GError* gerr = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &gerr)) {
    std::string msg = gerr != nullptr ? gerr->message : "invio non riuscito";
    if (gerr != nullptr) g_error_free(gerr);
    return Error(msg);
  }
  return {};
}

void DataChannel::OnOpen(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->onOpen = std::move(fn);
    if (!impl_->opened) return;
  }
  if (!impl_->sessionClosed) impl_->FireOpen();
}

void DataChannel::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->onClose = std::move(fn);
    if (!impl_->closed) return;
  }
  impl_->FireClose();
}

void DataChannel::OnMessage(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onMessage = std::make_shared<std::function<void(std::string_view)>>(std::move(fn));
}

}  // namespace tessaran::webrtcagent
