#include "task_group.h"

namespace tessaran::webrtcagent {

std::shared_ptr<HostAgent::TaskGroup> HostAgent::newTaskGroup() {
  return std::make_shared<TaskGroup>();
}

HostAgent::TaskGroup::~TaskGroup() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu);
    all.swap(entries);
  }
  for (auto& e : all) e.thread.join();
}

void HostAgent::TaskGroup::reap() {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), entries, it);
      it = next;
    }
  }
  for (auto& e : finished) e.thread.join();
}

void HostAgent::TaskGroup::Start(std::function<void()> fn) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  std::lock_guard lock(mu);
  entries.push_back(Entry{std::move(t), std::move(done)});
}

std::size_t HostAgent::TaskGroup::Size() {
  reap();
  std::lock_guard lock(mu);
  return entries.size();
}

}  // namespace tessaran::webrtcagent
