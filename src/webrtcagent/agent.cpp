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

PINLockout::Settings lockoutSettings(const Timings& t) {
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

std::shared_ptr<HostAgent> NewHostAgent(const Options& opts, const TestHooks& hooks) {
  return std::shared_ptr<HostAgent>(new HostAgent(opts, hooks));
}

HostAgent::HostAgent(const Options& o, const TestHooks& h)
    : opts(o),
      hooks(h),
      lockout(std::make_unique<PINLockout>(lockoutSettings(h.Time))),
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
    if (ctx->WaitFor(hooks.Time.ReconnectDelay)) return Error();
  }
}

Error HostAgent::connectOnce(const ContextPtr& ctx) {
  const std::string url = fmt::format("{}?code={}&role=host", opts.SignalingURL, opts.Code);
  DialSettings settings;
  settings.HandshakeTimeout = hooks.Time.HandshakeTimeout;
  settings.IdleTimeout = hooks.Time.PongTimeout;
  settings.ExtraCAFile = opts.CAFile;
  if (!opts.HostSecret.empty()) {
    if (auto [u, err] = ParseWebSocketURL(opts.SignalingURL); !err) {
      settings.Headers.emplace_back(std::string(protocol::kHostKeyHeader),
                                    HostKeyProof(opts.HostSecret, u.Host));
    }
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
    while (!keepAliveCtx->WaitFor(hooks.Time.KeepAlive)) {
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
    // The viewers were met through this connection; a peer-to-peer session needs the
    // signalling service no more: it stays up while the host registers again. Anything still
    // being negotiated ends with the connection.
    std::lock_guard admission(admitMu);
    pending = ViewerSlot{};
    screenNotice->CancelAsk();
    if (ctx->Done() || !keepSessionWithoutSignalling()) {
      closeSession();
      current = ViewerSlot{};
    } else {
      log::Print("[host] Sessione P2P attiva: resta aperta mentre il signaling si riconnette");
    }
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

bool HostAgent::keepSessionWithoutSignalling() {
  std::lock_guard lock(sessMu);
  carriedOver = pc != nullptr && p2pConnected;
  return carriedOver;
}

bool HostAgent::viewerBackAfterReconnect() {
  bool running = false;
  {
    std::lock_guard lock(sessMu);
    running = carriedOver && pc != nullptr;
    carriedOver = false;
  }
  // The viewer of the running session registered again (or the relay restarted): nothing to
  // negotiate. Another viewer still needs the PIN and an offer of its own to take over.
  if (running) log::Print("[host] Viewer di nuovo sul signaling: la sessione P2P prosegue");
  return running;
}

void HostAgent::handleRelayIceServers(const protocol::SignalMessage& msg) {
  std::vector<protocol::IceServer> list;
  if (msg.IceServers.empty()) return;
  if (Error err = protocol::DecodeIceServers(msg.IceServers, list)) {
    log::Printf("[host] Server ICE del relay ignorati: {}", err.Text());
    return;
  }
  std::size_t urls = 0;
  for (const auto& s : list) urls += s.URLs.size();
  // Only when it changes: a relay sends the list on every connection.
  if (list != relayIceServers) {
    log::Printf("[host] Server ICE ricevuti dal relay: {} URL, usati dalla prossima sessione",
                urls);
  }
  relayIceServers = std::move(list);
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
  std::shared_ptr<Standby> spare;
  std::shared_ptr<PeerConnection> conn;
  std::shared_ptr<ViewerNotices> view;
  bool hadSession = false;
  {
    std::lock_guard lock(sessMu);
    stop = std::move(capStop);
    capStop = nullptr;
    spare = std::move(standby);
    standby.reset();
    conn = std::move(pc);
    pc.reset();
    videoTrack.reset();
    view = std::move(viewer);
    viewer.reset();
    hadSession = conn || authed;
    authed = false;
    p2pConnected = false;
    carriedOver = false;
    // Whatever the ended session's handlers still do, it no longer starts or stops a capture.
    ++sessGen;
  }
  if (stop) stop();
  stopStandby(spare);
  if (view) view->Close();
  if (conn) conn->Close();
  if (!keepNotice && screenNotice) screenNotice->HideSession();
  // No control message arrives once the connection is closed: let go of whatever the viewer
  // still held down.
  input::ReleaseAll();
  return hadSession;
}

}  // namespace tessaran::webrtcagent
