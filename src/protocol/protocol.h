// The messages shared by host, viewer and signalling relay, their JSON form, and the host code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core.h"

namespace tessaran::protocol {

inline constexpr std::string_view kRoleHost = "host";
inline constexpr std::string_view kRoleViewer = "viewer";

// One message of the signalling channel. Empty fields are left out when written ("type" is
// always written). Candidate holds raw JSON text, passed on exactly as it was received.
struct SignalMessage {
  std::string Type{};
  std::string Peer{};
  std::string PIN{};
  std::string Reason{};
  std::string SDP{};
  std::string Candidate{};  // raw JSON value; empty when absent
  std::string HostName{};
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string Encoder{};
  std::int64_t FPS = 0;
  // Admission: the viewer's address as the relay saw it, set by the relay on notices to the
  // host; "pending" marks a viewer waiting for admission while another one holds the session
  // (set by the relay on that viewer's messages, by the host on its answers to it).
  std::string Addr{};
  bool Pending = false;
  // The PIN proof: the host's challenge, and the viewer's answer to it (an HMAC of the nonce
  // and its certificate fingerprint, keyed with the PIN).
  std::string Nonce{};
  std::string Proof{};
  std::string Fingerprint{};
  // "ice_servers" (relay -> host): the W3C RTCIceServer list as raw JSON; empty when absent.
  std::string IceServers{};
  // "ice_failed" (host -> viewer): "no_turn", "turn_unreachable", "udp_blocked" or "unknown".
  std::string Cause{};

  bool operator==(const SignalMessage&) const = default;
};

// One message of the control channel.
struct ControlMessage {
  std::string Type{};
  double X = 0;
  double Y = 0;
  std::int64_t Button = 0;
  double DeltaX = 0;
  double DeltaY = 0;
  std::string Code{};
  std::string Text{};
  std::string Preset{};

  bool operator==(const ControlMessage&) const = default;
};

// An ICE candidate in the candidate-init form carried by "ice" messages.
struct CandidateInit {
  std::string Candidate{};
  std::string SDPMid{};
  bool HasSDPMid = false;
  std::uint16_t SDPMLineIndex = 0;
  bool HasSDPMLineIndex = false;
  std::string UsernameFragment{};
  bool HasUsernameFragment = false;
};

// One ICE server entry in the W3C RTCIceServer form: {"urls":[...] or "...","username":...,
// "credential":...}.
struct IceServer {
  std::vector<std::string> URLs{};
  std::string Username{};
  std::string Credential{};

  bool operator==(const IceServer&) const = default;
};
// Bounds of a list read from the network or a file.
inline constexpr std::size_t kMaxIceServers = 16;
inline constexpr std::size_t kMaxIceURLs = 16;
inline constexpr std::size_t kMaxIceText = 1024;
// A JSON array of RTCIceServer objects. Entries beyond the bounds, texts longer than
// kMaxIceText and values of the wrong kind are errors; unknown keys are ignored.
Error DecodeIceServers(std::string_view json, std::vector<IceServer>& out);

// Every reader of JSON here refuses input whose arrays and objects nest deeper than this: none
// of our messages needs more than two levels, and a bounded depth keeps hostile input from
// costing stack or time.
inline constexpr int kMaxJSONDepth = 32;
// The largest signalling message a peer may send (an SDP offer is a few kilobytes).
inline constexpr std::size_t kMaxSignalMessageBytes = 256 * 1024;

// The JSON object, without a trailing line feed.
std::string Encode(const SignalMessage& m);
std::string Encode(const ControlMessage& m);
// The form written on a WebSocket: the object followed by one line feed.
inline std::string EncodeLine(const SignalMessage& m) { return Encode(m) + "\n"; }

// Messages the host sends on the viewer's "control" channel besides the health reports. They
// extend the control protocol; a viewer that does not know a type ignores it.
//   {"type":"stream","preset":"","fps":60,"bitrate":"10M","encoder":"x264","width":W,"height":H,
//    "reason":"rete lenta","auto":true,"source":"x11grab"}
//     what the host streams now: on the channel's opening and after every change (the last
//     three only when set);
//   {"type":"capture_error","text":"..."} why no video comes, in Italian, with what to do;
//   {"type":"clipboard","text":"..."} the host's clipboard text, when it changes.
struct StreamInfo {
  std::string Preset{};  // a known preset name, or empty for the host's own setting
  std::int64_t FPS = 0;
  std::string Bitrate{};
  std::string Encoder{};
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  // Written only when set: why the setting last changed (Italian), whether the host adapts it
  // to the link, and the screen input.
  std::string Reason{};
  bool Auto = false;
  std::string Source{};
};
std::string EncodeStreamInfo(const StreamInfo& s);
std::string EncodeCaptureError(std::string_view text);
std::string EncodeClipboard(std::string_view text);

// Decodes one JSON object (white space around it allowed). Unknown keys are ignored, key names
// match regardless of letter case, null leaves a field as it is. Invalid JSON or a value of the
// wrong kind is an error; after a wrong-kind error the fields that decoded stay set in out.
Error Decode(std::string_view json, SignalMessage& out);
Error Decode(std::string_view json, ControlMessage& out);

// The candidate-init object of an "ice" message: "candidate", "sdpMid", "sdpMLineIndex" (0 to
// 65535) and "usernameFragment", each of them absent or null when unknown; other keys ignored.
Error DecodeCandidateInit(std::string_view json, CandidateInit& out);

// A JSON string literal (with its quotes) under the writer's rules: <, >, & as \u003c, \u003e,
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD.
std::string QuoteJSON(std::string_view s);
// A number in the shortest form that reads back the same, without exponent for ordinary
// magnitudes and without ".0" for whole values (0, 12.3, 100).
std::string FormatJSONNumber(double v);

// Decoding one JSON object into a record described by a table of its keys; Decode above and the
// saved configuration use it. The rules are Decode's: syntax errors decode nothing; a value of the
// wrong kind is reported (the first such error is returned) while the other keys still decode;
// null leaves a field as it is (an optional bool becomes absent, a raw field holds "null").
// Strings with invalid UTF-8 read with U+FFFD in place of each bad byte.
// The text is parsed once, whatever the table.
struct JSONField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, double*, bool*, std::optional<bool>*, std::uint16_t*>
      target;
  bool raw = false;         // with a std::string target: receives the value's JSON text undecoded
  bool* present = nullptr;  // when set: made true once the key holds a value (not null)
};
Error DecodeJSONObject(std::string_view json, std::string_view record,
                       std::span<const JSONField> fields);

// ---------------------------------------------------------------------------------------------
// Host code: nine ASCII digits, shown as three groups joined by "-".

struct NormalizedCode {
  std::string code{};
  bool ok = false;
};
NormalizedCode NormalizeCode(std::string_view text);
std::string FormatCode(std::string_view text);

struct CodeResult {
  std::string code{};
  Error err;
};
// The header in which the host's own agent presents the per-process secret that reserves the
// host slot of its code on the local server.
inline constexpr std::string_view kHostKeyHeader = "X-Tessaran-Host-Key";
// A fresh per-process secret: 32 hex digits from the system's cryptographic source.
CodeResult GenerateHostKey();

// A uniformly drawn code from 100000000 to 999999999 from the system's cryptographic source.
CodeResult GenerateCode();
// The persistent code of this machine, read from or written to <base>/Tessaran/host_id.txt.
CodeResult LoadOrCreateHostCode();
// The persistent secret that proves this installation to a relay: 32 random bytes, kept as 64
// hex digits in host_key.txt beside host_id.txt (a private file). code holds the 32 bytes; err
// alone (with code set) means the file could not be written and the secret lasts this run.
CodeResult LoadOrCreateHostSecret();

}  // namespace tessaran::protocol
