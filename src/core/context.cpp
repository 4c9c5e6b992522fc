#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "core.h"

namespace tessaran {

struct Context::State {
  std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  // The callback being run by the cancelling thread, so that a Release from another thread
  // can wait for it to finish.
  std::uint64_t running = 0;
  std::thread::id runner;
};

namespace {

// One thread serves the deadlines of every context. It is started at the first deadline and
// stopped and joined when the process ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  std::uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    std::uint64_t id = nextID_++;
    entries_.emplace(std::make_pair(when, id), std::move(ctx));
    cv_.notify_all();
    return id;
  }

  void Remove(Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.first > Clock::now()) {
        // A copy: the entry may be erased while this thread waits.
        const Clock::time_point when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->CancelFromTimer();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> entries_;
  std::uint64_t nextID_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context::~Context() {
  if (deadlineID_ != 0) DeadlineTimer::Get().Remove(deadline_, deadlineID_);
}

ContextPtr Context::Background() {
  static ContextPtr background(new Context());
  return background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (parent) {
    std::weak_ptr<Context> weak = child;
    child->parentReg_ = parent->AfterFunc([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) c->CancelWith(parent_raw->Err());
    });
  }
  return child;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = WithCancel(parent);
  if (deadline <= Clock::now()) {
    child->CancelWith(Error::DeadlineExceeded());
    return child;
  }
  child->deadline_ = deadline;
  child->deadlineID_ = DeadlineTimer::Get().Add(deadline, child);
  return child;
}

void Context::CancelFromTimer() { CancelWith(Error::DeadlineExceeded()); }

void Context::CancelWith(const Error& cause) {
  std::unique_lock lock(state_->mu);
  if (state_->err) return;
  state_->err = cause ? cause : Error::Canceled();
  state_->cv.notify_all();
  // Run the callbacks one at a time; each is removed before it runs, so it runs once.
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    std::uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    state_->callbacks.erase(it);
    state_->running = id;
    state_->runner = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    state_->running = 0;
    state_->cv.notify_all();
  }
  lock.unlock();
  // No longer interested in the parent.
  parentReg_.Release();
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(state_->err); });
}

Context::Registration Context::AfterFunc(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      std::uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Release() {
  auto st = state_.lock();
  state_.reset();
  std::uint64_t id = std::exchange(id_, 0);
  if (!st || id == 0) return;
  std::unique_lock lock(st->mu);
  if (st->callbacks.erase(id) > 0) return;
  // Already taken by the cancelling thread: wait until it has run, unless that is us.
  if (st->runner == std::this_thread::get_id()) return;
  st->cv.wait(lock, [&] { return st->running != id; });
}

}  // namespace tessaran
