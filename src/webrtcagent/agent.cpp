#include <boost/asio/ip/host_name.hpp>
#include <thread>

#include "health.h"
#include "input.h"
#include "log_throttle.h"
#include "notice.h"
#include "pin_lockout.h"
#include "rtc_internal.h"
#include "signal_conn.h"
#include "text.h"
#include "viewer_notices.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

PINLockout::Settings lockoutSettings(const Options& o) {
  const auto& t = o.Tuning;
  PINLockout::Settings s;
  s.FreeFailures = t.PINFreeFailures;
  s.Base = t.PINLockBase;
  s.Max = t.PINLockMax;
  s.ForgetAfter = t.PINForgetAfter;
  return s;
}

std::string osHostName() {
  try {
    return boost::asio::ip::host_name();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::shared_ptr<HostAgent> NewHostAgent(const Options& opts) {
  return std::shared_ptr<HostAgent>(new HostAgent(opts));
}

HostAgent::HostAgent(const Options& o)
    : opts(o),
      lockout(std::make_unique<PINLockout>(lockoutSettings(o))),
      screenNotice(notice::NewNotice()),
      hostName(osHostName()),
      healthCol(health::NewCollector()),
      qualityLog(std::make_unique<LogThrottle>(std::chrono::seconds(2))),
      candidateLog(std::make_unique<LogThrottle>(std::chrono::seconds(2))) {
  if (hostName.empty()) hostName = "Windows PC";
  RouteGLibLog();
}

HostAgent::~HostAgent() {
  // The notice's thread goes first: its callbacks reach into the agent.
  screenNotice.reset();
  closeSession();
}

Error HostAgent::Run(const ContextPtr& ctx) {
  for (;;) {
    if (ctx->Done()) return Error();
    Error err = connectOnce(ctx);
    if (ctx->Done()) return Error();
    log::Printf("[host] Signaling disconnesso ({}). Riconnessione tra 2s...", err.Text());
    if (ctx->WaitFor(opts.Tuning.ReconnectDelay)) return Error();
  }
}

Error HostAgent::connectOnce(const ContextPtr& ctx) {
  const std::string url = fmt::format("{}?code={}&role=host", opts.SignalingURL, opts.Code);
  DialSettings settings;
  settings.HandshakeTimeout = opts.Tuning.HandshakeTimeout;
  settings.ExtraCAFile = opts.Tuning.ExtraCAFile;
  if (!opts.HostKey.empty()) {
    settings.Headers.emplace_back(std::string(protocol::kHostKeyHeader), opts.HostKey);
  }
  auto [conn, dialErr] = SignalConn::Dial(ctx, url, settings);
  if (dialErr) return dialErr;

  {
    std::lock_guard lock(wsMu);
    ws = conn;
  }
  log::Printf("[host] Registrato su signaling con codice {}", protocol::FormatCode(opts.Code));

  // Cancellation ends a pending read at once by closing the connection.
  Context::Registration onCancel = ctx->AfterFunc([c = conn.get()] { c->Close(); });

  auto keepAliveCtx = Context::WithCancel(ctx);
  std::thread keepAlive([this, keepAliveCtx] {
    protocol::SignalMessage ping;
    ping.Type = "ping";
    while (!keepAliveCtx->WaitFor(opts.Tuning.KeepAlive)) {
      (void)sendSignal(ping);
    }
  });

  Error loopErr;
  for (;;) {
    std::string text;
    if (Error err = conn->Read(text)) {
      loopErr = err;
      break;
    }
    protocol::SignalMessage msg;
    if (Error err = protocol::Decode(text, msg)) {
      loopErr = err;
      break;
    }
    handleSignal(ctx, msg);
  }

  keepAliveCtx->Cancel();
  {
    // The viewers were met through this connection.
    std::lock_guard admission(admitMu);
    closeSession();
    current = ViewerSlot{};
    pending = ViewerSlot{};
    screenNotice->CancelAsk();
  }
  {
    std::lock_guard lock(wsMu);
    ws.reset();
  }
  conn->Close();
  onCancel.Release();
  keepAlive.join();
  return loopErr;
}

Error HostAgent::sendSignal(const protocol::SignalMessage& msg) {
  std::lock_guard lock(wsMu);
  if (!ws) return Error("websocket non connesso");
  return ws->WriteText(protocol::EncodeLine(msg));
}

void HostAgent::handleRemoteCandidate(const protocol::SignalMessage& msg) {
  std::shared_ptr<PeerConnection> conn;
  {
    std::lock_guard lock(sessMu);
    conn = pc;
  }
  if (!conn || msg.Candidate.empty()) return;
  PeerConnection::CandidateInit init;
  if (protocol::DecodeCandidateInit(msg.Candidate, init)) return;
  if (init.Candidate.empty()) return;  // end of the viewer's candidates
  if (Error err = conn->AddIceCandidate(init)) {
    if (auto more = candidateLog->Allow(Clock::now())) {
      log::Printf("[host] Avviso ICE candidate: {}{}", err.Text(), *more);
    }
  }
}

bool HostAgent::closeSession(bool keepNotice) {
  std::function<void()> stop;
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<ViewerNotices> view;
  bool hadSession = false;
  {
    std::lock_guard lock(sessMu);
    stop = std::move(capStop);
    capStop = nullptr;
    conn = std::move(pc);
    pc.reset();
    videoTrack.reset();
    view = std::move(viewer);
    viewer.reset();
    hadSession = conn || authed;
    authed = false;
    // Whatever the ended session's handlers still do, it no longer starts or stops a capture.
    ++sessGen;
  }
  if (stop) stop();
  if (view) view->Close();
  if (conn) conn->Close();
  if (!keepNotice && screenNotice) screenNotice->HideSession();
  // No control message arrives once the connection is closed: let go of whatever the viewer
  // still held down.
  input::ReleaseAll();
  return hadSession;
}

}  // namespace tessaran::webrtcagent
