// The bus-backed room store's state, shared by its files: the store and its bus connection
// (room_store_bus.cpp), what a node does for its hosts (room_hosts_bus.cpp) and for its viewers
// (room_viewers_bus.cpp), the numbered lines of a pairing (room_stream_bus.cpp) and the presence
// of this node's hosts on the bus (room_presence_bus.cpp). Private to the signaling module.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus_kv.h"
#include "bus_stream.h"
#include "room_store.h"

namespace tessaran::signaling::busstore {

// What nodes say to each other, one bus message each: a first line of words separated by
// spaces, then, after a line feed, the line for a client when there is one.
//   to the room's node ("...host"): join ID ADDR | msg ID PAIRING SEQ \n OBJECT |
//     leave ID PAIRING SEQ | leave ID | look | takeover ADDR OWNER
//   to the viewers' nodes ("...viewers"): to ID NODE PAIRING SEQ \n LINE |
//     close ID NODE PAIRING SEQ | close ID NODE | host_left ID NODE PAIRING SEQ |
//     host_left NODE | host_up NODE | viewer_new ID
//   to one node ("tessaran.node.NODE"): ack to CODE ID PAIRING SEQ (the room's lines) |
//     ack msg CODE ID PAIRING SEQ (the viewer's lines) | ack leave CODE ID (a leave without
//     numbers reached the room); one message holds many, a line each
// IDs name a client cluster-wide: the node's random name, a dash, a counter. NODE is the name
// of the node that keeps the room. PAIRING names one admission of a viewer to a room (given by
// the room's node: its name, a dot, a counter); the lines of a pairing are numbered from 1 in
// each direction (SEQ) and acknowledged cumulatively (see bus_stream.h). The notices that end a
// pairing (leave, close, host_left) are its last numbered line; the forms without numbers are
// for viewers not (or no longer) paired. Acknowledgements go to the other node's own subject,
// which it keeps while it lives: a node that let the code's subject go still hears them.

using MemberPtr = std::shared_ptr<RoomMember>;
constexpr int kRequestMs = 2000;
// Unacknowledged lines are sent again after this long without an acknowledgement.
constexpr std::chrono::milliseconds kResendAfter{500};
// Acknowledgements owed are sent this long after the first line that owes one, or at once after
// kAckBatch lines: one bus message then carries those of every pairing with the same node, in
// place of a message per line (as many acknowledgements as lines, each waking both nodes).
constexpr std::chrono::milliseconds kAckDelay{10};
constexpr std::size_t kAckBatch = 64;
// At most this many acknowledgements (a line each) in one bus message.
constexpr std::size_t kAcksPerMessage = 1024;

inline std::string hostSubject(const std::string& code) {
  return "tessaran.room." + code + ".host";
}
inline std::string viewersSubject(const std::string& code) {
  return "tessaran.room." + code + ".viewers";
}
inline std::string nodeSubject(const std::string& node) { return "tessaran.node." + node; }
// A viewer's request to join the room of its code, as sent to the room's node.
inline std::string joinLine(const std::string& id, const RoomMember& m) {
  return "join " + id + " " + m.Addr();
}
// An ended pairing is kept this long to acknowledge its last lines again, and longer, up to
// kEndedMax, while its own last lines are not acknowledged.
constexpr std::chrono::seconds kEndedKept{3};
constexpr std::chrono::seconds kEndedMax{10};
// At most this many ended pairings are kept (the oldest goes first).
constexpr std::size_t kMaxEnded = 4096;
// A viewer whose join found no answer asks again this many times, kResendAfter apart.
constexpr int kJoinTries = 20;
// A viewer that leaves while not paired says so again, kResendAfter apart, until the room's node
// answers or this many times.
constexpr int kLeaveTries = 20;
// A room's host_up is said again with this many renewals of its presence.
constexpr int kAnnouncementsAgain = 2;

bool parseSeq(const std::string& text, std::uint64_t& seq);

inline std::vector<std::string> words(std::string_view head) {
  std::vector<std::string> out;
  while (!head.empty() && out.size() < 6) {
    const auto sp = head.find(' ');
    out.emplace_back(head.substr(0, sp));
    head = sp == std::string_view::npos ? std::string_view() : head.substr(sp + 1);
  }
  return out;
}

struct viewerRef {
  std::string id;
  std::string addr;
  PairingLink link;
  bool empty() const { return id.empty(); }
};

// The room of a code whose host is a client of this node.
struct hostedRoom {
  MemberPtr host;
  viewerRef viewer, pending;
  natsSubscription* sub = nullptr;
  std::uint64_t presenceRev = 0;  // of the last presence this node wrote (0: none yet)
  // host_up is said again after the next renewals of the presence (which show that this node
  // still keeps the room): viewers' nodes that had not yet told their server where they listen
  // (a new room, or both nodes reconnecting to different servers) miss it once.
  int announcementsLeft = 0;
};

// One of this node's viewers and the node that keeps its room (its host's node), once known:
// a node that hung and wakes up after another took its hosts over must not reach the viewers.
struct viewerEntry {
  MemberPtr member;
  std::string hostNode;
  PairingLink link;       // with the room on hostNode
  bool hostGone = false;  // its pairing ended with the host's leaving (heard in the pairing)
  // Joins asked again while no answer came (the join or its first line may be lost).
  int joinsLeft = 0;
  StreamSender::Clock::time_point lastJoin{};
};

// Where a pairing's link lives: in a room this node keeps (roomSide) or with one of its viewers.
struct linkKey {
  std::string code;
  std::string id;  // the viewer's
  bool roomSide;
  std::string pairing;
  auto operator<=>(const linkKey&) const = default;
};

// A pairing that ended, kept until its last lines are acknowledged both ways.
struct endedLink {
  PairingLink link;
  StreamSender::Clock::time_point since;
};

// A viewer that left while not paired (its join may have been taken all the same).
struct leavingViewer {
  int triesLeft;
  StreamSender::Clock::time_point last;
};

// This node's viewers of a code.
struct viewerSet {
  std::map<std::string, viewerEntry> members;  // by ID
  natsSubscription* sub = nullptr;
};

class busRoomStore;

struct subClosure {
  busRoomStore* store;
  std::string code;  // empty: this node's own subject
  bool host;
};

class busRoomStore final : public RoomStore {
 public:
  busRoomStore(int replicas, std::size_t maxRooms, std::size_t maxUnacked);

  ~busRoomStore() override;

  Error Connect(const std::vector<std::string>& servers);

  bool Healthy(std::string& state) override;

  std::unique_ptr<CodeBindings> SharedBindings() override { return NewBusCodeBindings(*kv_); }

  Presence Look(const std::string& code) override;

  JoinResult Join(const std::string& code, const MemberPtr& m, bool owner) override;

  void Leave(const std::string& code, const RoomMember* m) override;

  void Send(const std::string& code, const RoomMember* from, const Envelope& msg) override;

  void Clear() override;

 private:
  bool connected() { return nc_ && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

  std::string presenceValue(const std::string& addr) const { return node_ + " " + addr; }

  // True when the bus says that no node holds code's host any more (its presence has lapsed
  // or was never written); false when it holds one or cannot tell.
  bool presenceLapsed(const std::string& code);

  // Every few seconds, the presence of this node's hosts is written again so that it lasts
  // only while the node lives.
  void renewLoop();

  struct held {
    std::string code;
    MemberPtr host;
    std::uint64_t rev;
  };

  void renewAll();

  // Another node took the code while this one was silent: its host is the code's host now.
  void lostToAnotherNode(const held& h);

  std::string connectedURL();

  void publish(const std::string& subject, const std::string& data);

  natsStatus request(const std::string& subject, const std::string& data, std::string& reply);

  natsSubscription* subscribe(const std::string& code, bool host);

  void unsubscribe(natsSubscription* sub);

  static void onComplete(void* closure);

  // A line for viewer v of code's room, kept by this node, numbered in their pairing.
  void toViewer(const std::string& code, viewerRef& v, const std::string& line);
  // A message of this node's viewer id for the room's node; dropped while it is not paired.
  void fromViewer(const std::string& code, const std::string& id, viewerEntry& v,
                  const std::string& object);
  // Numbers and sends one line of a pairing; false when the pairing's bounds are exceeded (or
  // the node's, and this pairing holds the most).
  bool sendNumbered(const linkKey& k, PairingLink& link, const std::string& subject,
                    const std::string& head, const std::string& payload);
  // Brings what the node holds unacknowledged in all, with need bytes more, under its cap: the
  // pairings that hold the most let their lines go and are ended (k's by its caller, the
  // others by endDropped). False when nothing is left to let go.
  bool makeRoom(const linkKey& k, std::size_t need);
  // Ends the pairings that makeRoom let go, as when a pairing's own bounds are exceeded.
  void endDropped();
  // Takes a numbered line of a pairing; true when it is to be delivered.
  bool receiveNumbered(const linkKey& k, PairingLink& link, const std::string& seq);
  PairingLink* findLink(const linkKey& k);
  // Keeps an ended pairing until its last lines are acknowledged both ways.
  void endLink(const linkKey& k, PairingLink&& link);
  // Ends viewer v's pairing with the room kept here: op ("close", "host_left") is its last line.
  void endPairing(const std::string& code, viewerRef& v, const std::string& op);
  // Asks the room's node again, until it answers, to take viewer id.
  void rejoin(const std::string& code, const std::string& id, viewerEntry& v);
  void rejoinDue(StreamSender::Clock::time_point now);
  // Tells the room's node that viewer id, not paired, left; again until it answers.
  void leaveUnpaired(const std::string& code, const std::string& id);
  void leavesDue(StreamSender::Clock::time_point now, bool all);
  // A line of a pairing that ended here is acknowledged again (its acknowledgement may have been
  // lost) and not delivered; true when w is one.
  bool ackEnded(const subClosure& c, const std::vector<std::string>& w);
  // An acknowledgement sent to this node's own subject.
  void forNode(const std::vector<std::string>& w);
  // The acknowledgements owed, one message per node they go to.
  void flushAcks();
  // The same once they have waited kAckDelay or reached kAckBatch lines.
  void flushAcksDue(StreamSender::Clock::time_point now);
  // Sends again what was not acknowledged in time (or at once, after a reconnection).
  void resendLoop();
  void resendDue(bool all);
  // A viewer of a room kept here is gone (left, or its pairing overflowed). Its pairing is kept
  // aside a while: to acknowledge its leave again, and so that a late join of it is refused.
  void viewerGone(const std::string& code, hostedRoom& r, const std::string& id);
  void closeViewer(const std::string& code, const std::string& id);

  void dropHosted(const std::string& code, std::map<std::string, hostedRoom>::iterator it);

  void dropViewers(std::map<std::string, viewerSet>::iterator it);

  JoinResult joinHost(const std::string& code, const MemberPtr& m, bool owner);

  JoinResult joinViewer(const std::string& code, const MemberPtr& m);

  // A message from another node (or from this one through the bus).
  void handle(const subClosure& c, std::string_view data, const char* replyTo);

  std::string forHost(const std::string& code, const std::vector<std::string>& w,
                      std::string_view body);

  void forViewers(const std::string& code, const std::vector<std::string>& w,
                  std::string_view body);

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

  static void onDisconnected(natsConnection*, void* closure);

  static void onReconnected(natsConnection*, void* closure);

  const int replicas_;
  const std::size_t maxRooms_;
  const std::size_t maxUnacked_;  // bytes, counted in counters.unackedBytes
  std::string node_;
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> nextId_{0};
  std::recursive_mutex mu_;
  std::map<std::string, hostedRoom> hosted_;
  std::map<std::string, viewerSet> viewers_;
  std::atomic<std::uint64_t> nextPairing_{0};
  std::set<linkKey> busy_;      // links with lines waiting for acknowledgement
  std::set<linkKey> acksOwed_;  // links that received lines since their last acknowledgement
  std::map<linkKey, endedLink> ended_;
  std::set<linkKey> dropped_;  // live pairings whose lines makeRoom let go, to be ended
  std::set<std::pair<std::string, std::string>> joining_;  // viewers (code, ID) asking again
  std::map<std::pair<std::string, std::string>, leavingViewer> leaving_;  // by (code, ID)
  natsSubscription* nodeSub_ = nullptr;
  std::size_t receivedSinceAck_ = 0;
  StreamSender::Clock::time_point acksSince_{};  // when the oldest acknowledgement owed was
  std::atomic<bool> acksOwing_{false};           // acksOwed_ is not empty (read without mu_)
  std::atomic<int> liveClosures_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<BusKV> kv_;
  std::mutex renewMu_;
  std::condition_variable renewWake_;
  std::atomic<bool> stopRenewal_{false};  // set under renewMu_
  std::thread renewer_;
  std::mutex resendMu_;
  std::condition_variable resendWake_;
  bool stopResend_ = false;  // under resendMu_
  bool resendAll_ = false;   // under resendMu_: the bus connection was restored
  std::thread resender_;
};

}  // namespace tessaran::signaling::busstore
