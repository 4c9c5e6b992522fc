#include <rapidjson/document.h>

#include <boost/asio/ip/host_name.hpp>
#include <thread>

#include "health.h"
#include "input.h"
#include "signal_conn.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

// True when a and b hold the same bytes; the time taken depends only on the lengths.
bool equalConstantTime(const std::string& a, const std::string& b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string osHostName() {
  try {
    return boost::asio::ip::host_name();
  } catch (...) {
    return {};
  }
}

// The candidate-init dictionary of a remote "ice" message; false when it does not decode.
bool decodeCandidateInit(const std::string& json, PeerConnection::CandidateInit& out) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    const auto& v = it->value;
    if (key == "candidate") {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      out.Candidate.assign(v.GetString(), v.GetStringLength());
    } else if (key == "sdpMid") {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      out.SDPMid.assign(v.GetString(), v.GetStringLength());
      out.HasSDPMid = true;
    } else if (key == "sdpMLineIndex") {
      if (v.IsNull()) continue;
      if (!v.IsUint() || v.GetUint() > 0xFFFF) return false;
      out.SDPMLineIndex = static_cast<std::uint16_t>(v.GetUint());
      out.HasSDPMLineIndex = true;
    } else if (key == "usernameFragment") {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      out.UsernameFragment.assign(v.GetString(), v.GetStringLength());
      out.HasUsernameFragment = true;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<HostAgent> NewHostAgent(const Options& opts) {
  return std::shared_ptr<HostAgent>(new HostAgent(opts));
}

HostAgent::HostAgent(const Options& o)
    : opts(o), hostName(osHostName()), healthCol(health::NewCollector()) {
  if (hostName.empty()) hostName = "Windows PC";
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
  settings.ExtraCAFile = opts.Tuning.ExtraCAFile;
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
  closeSession();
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
    log::Print("[host] Sessione remota chiusa dal viewer (cattura GPU arrestata).");
    closeSession();
  } else if (t == "peer_joined" || t == "peer_ready") {
    log::Print("[host] Viewer connesso al signaling, in attesa di autenticazione...");
    closeSession();
  } else if (t == "auth") {
    if (!opts.PIN.empty() && !equalConstantTime(msg.PIN, opts.PIN)) {
      log::Print("[host] Tentativo di connessione rifiutato: PIN errato");
      protocol::SignalMessage reply;
      reply.Type = "auth_fail";
      reply.Reason = "PIN non corretto";
      (void)sendSignal(reply);
      return;
    }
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
  }
}

void HostAgent::handleRemoteCandidate(const protocol::SignalMessage& msg) {
  std::shared_ptr<PeerConnection> conn;
  {
    std::lock_guard lock(sessMu);
    conn = pc;
  }
  if (!conn || msg.Candidate.empty()) return;
  PeerConnection::CandidateInit init;
  if (!decodeCandidateInit(msg.Candidate, init)) return;
  if (init.Candidate.empty()) return;  // end of the viewer's candidates
  if (Error err = conn->AddIceCandidate(init)) {
    log::Printf("[host] Avviso ICE candidate: {}", err.Text());
  }
}

void HostAgent::closeSession() {
  std::function<void()> stop;
  std::shared_ptr<PeerConnection> conn;
  {
    std::lock_guard lock(sessMu);
    stop = std::move(capStop);
    capStop = nullptr;
    conn = std::move(pc);
    pc.reset();
    videoTrack.reset();
    authed = false;
    // Whatever the ended session's handlers still do, it no longer starts or stops a capture.
    ++sessGen;
  }
  if (stop) stop();
  if (conn) conn->Close();
  // No control message arrives once the connection is closed: let go of whatever the viewer
  // still held down.
  input::ReleaseAll();
}

}  // namespace tessaran::webrtcagent
