#include <boost/asio/ip/host_name.hpp>
#include <thread>

#include "health.h"
#include "input.h"
#include "rtc_internal.h"
#include "signal_conn.h"
#include "text.h"
#include "viewer_notices.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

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
    : opts(o), hostName(osHostName()), healthCol(health::NewCollector()) {
  if (hostName.empty()) hostName = "Windows PC";
  RouteGLibLog();
}

HostAgent::~HostAgent() { closeSession(); }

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
  settings.IdleTimeout = opts.Tuning.PongTimeout;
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
  // A peer-to-peer session needs the signalling service no more: it stays up while the host
  // registers again. Anything still being negotiated ends with the connection.
  if (ctx->Done() || !keepSessionWithoutSignalling()) {
    closeSession();
  } else {
    log::Print("[host] Sessione P2P attiva: resta aperta mentre il signaling si riconnette");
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

void HostAgent::handleSignal(const ContextPtr& ctx, const protocol::SignalMessage& msg) {
  const std::string& t = msg.Type;
  if (t == "bye" || t == "peer_left") {
    // A viewer that leaves says "bye" and the relay then reports "peer_left": one line.
    if (closeSession())
      log::Print("[host] Sessione remota chiusa dal viewer (cattura GPU arrestata).");
  } else if (t == "peer_joined" || t == "peer_ready") {
    if (viewerBackAfterReconnect()) return;
    log::Print("[host] Viewer connesso al signaling, in attesa di autenticazione...");
    closeSession();
  } else if (t == "auth") {
    if (!opts.PIN.empty() && refuseWhilePINLocked()) return;
    if (!opts.PIN.empty() && !text::EqualConstantTime(msg.PIN, opts.PIN)) {
      log::Print("[host] Tentativo di connessione rifiutato: PIN errato");
      protocol::SignalMessage reply;
      reply.Type = "auth_fail";
      reply.Reason = "PIN non corretto";
      (void)sendSignal(reply);
      countPINFailure();
      return;
    }
    pinFailures = 0;
    const input::ScreenSize size = input::GetScreenSize();
    {
      std::lock_guard lock(sessMu);
      authed = true;
    }
    log::Printf("[host] Viewer autenticato. Avvio negoziazione WebRTC P2P ({}x{} @ {}fps, {})...",
                size.Width, size.Height, opts.FPS, opts.Encoder);
    protocol::SignalMessage reply;
    reply.Type = "auth_ok";
    reply.HostName = hostName;
    reply.Width = size.Width;
    reply.Height = size.Height;
    reply.Encoder = opts.Encoder;
    reply.FPS = opts.FPS;
    (void)sendSignal(reply);
  } else if (t == "offer") {
    bool admitted;
    {
      std::lock_guard lock(sessMu);
      admitted = authed;
    }
    if (admitted || opts.PIN.empty()) {
      if (Error err = startWebRTC(ctx, msg.SDP)) {
        log::Printf("[host] Errore avvio WebRTC: {}", err.Text());
        protocol::SignalMessage reply;
        reply.Type = "bye";
        reply.Reason = err.Text();
        (void)sendSignal(reply);
      }
    } else {
      protocol::SignalMessage reply;
      reply.Type = "auth_fail";
      reply.Reason = "Autenticazione richiesta";
      (void)sendSignal(reply);
    }
  } else if (t == "ice") {
    handleRemoteCandidate(msg);
  } else if (t == "ice_servers") {
    handleRelayIceServers(msg);
  }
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

bool HostAgent::refuseWhilePINLocked() {
  const auto now = Clock::now();
  if (pinFailures > 0 && now - lastPINFailure >= opts.Tuning.PINForgetAfter) pinFailures = 0;
  if (now >= pinLockedUntil) return false;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(pinLockedUntil - now);
  protocol::SignalMessage reply;
  reply.Type = "auth_fail";
  reply.Reason = fmt::format("Troppi tentativi con PIN errato: riprova più tardi (tra {} s)",
                             std::max<std::int64_t>(1, wait.count()));
  (void)sendSignal(reply);
  return true;
}

void HostAgent::countPINFailure() {
  const auto now = Clock::now();
  ++pinFailures;
  lastPINFailure = now;
  const int over = pinFailures - opts.Tuning.PINFreeFailures;
  if (over < 0) return;
  // Doubling from the base, without overflow, up to the maximum.
  auto lock = std::chrono::duration_cast<Clock::duration>(opts.Tuning.PINLockBase);
  const auto max = std::chrono::duration_cast<Clock::duration>(opts.Tuning.PINLockMax);
  for (int i = 0; i < over && lock < max; ++i) lock *= 2;
  lock = std::min(lock, max);
  pinLockedUntil = now + lock;
  log::Printf("[host] Troppi tentativi con PIN errato ({}): accesso bloccato per {} s", pinFailures,
              std::chrono::ceil<std::chrono::seconds>(lock).count());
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
    log::Printf("[host] Avviso ICE candidate: {}", err.Text());
  }
}

bool HostAgent::closeSession() {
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
    p2pConnected = false;
    carriedOver = false;
    // Whatever the ended session's handlers still do, it no longer starts or stops a capture.
    ++sessGen;
  }
  if (stop) stop();
  if (view) view->Close();
  if (conn) conn->Close();
  // No control message arrives once the connection is closed: let go of whatever the viewer
  // still held down.
  input::ReleaseAll();
  return hadSession;
}

}  // namespace tessaran::webrtcagent
