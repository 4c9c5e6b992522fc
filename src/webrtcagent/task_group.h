// The owner of the agent's own threads (capture tasks, health tasks): each runs to its end on
// its own, finished ones are joined when the next one starts, and the rest when the group goes.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "webrtcagent.h"

namespace tessaran::webrtcagent {

class HostAgent::TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task: their owners must have been told to stop (contexts cancelled).
  ~TaskGroup();

  void Start(std::function<void()> fn);
  // Threads started and not yet joined (finished ones included).
  std::size_t Size();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap();

  std::mutex mu;  // guards entries
  std::list<Entry> entries;
};

}  // namespace tessaran::webrtcagent
