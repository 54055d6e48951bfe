/*
 * Implements contexts as chains of nodes, with cancellation held apart in shared CancelState
 * objects that form a tree of their own. Values are looked up by walking from a node to its
 * ancestors, while cancellation travels the other way, from a state to its children and callbacks,
 * and happens once per state. One detached timer thread turns deadlines into cancellations. Waits
 * block on the state's condition variable, or go through the fiber library when a fiber is
 * running. Request IDs are made here too, from a random pool per thread.
 */
#include "ctx/context.hpp"

#include <array>
#include <cstring>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "library/fiber/fiber.hpp"
#include "library/uuid/uuid.hpp"

namespace ctx {
namespace detail {

// The mutex guards all other data. done goes from false to true once, and err is set under the
// same lock, so a reader that sees done also finds the reason. Children are held weakly: a parent
// does not keep abandoned contexts alive.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  errs::Error err;
  // Starts at 1 because Registration takes id 0 to mean that nothing is registered.
  uint64_t nextId = 1;
  std::vector<std::weak_ptr<CancelState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;

  // The first reason wins; later calls return without effect. Children are cancelled before this
  // state's own callbacks run.
  void Cancel(const errs::Error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      // Both lists are moved out and worked through after unlocking, so a callback may query this
      // context or reset a Registration without deadlock. A Reset arriving after the swap finds
      // nothing to erase and does not stop the callback.
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
    for (auto& [id, fn] : cbs) fn();
  }

  // Links a child under this state; cancels it at once when this one is done.
  void Adopt(const std::shared_ptr<CancelState>& child) {
    errs::Error why;
    {
      std::lock_guard lock(mu);
      if (!done) {
        // Drop dead entries now and then so long-lived parents do not grow.
        if (children.size() >= 64 && (children.size() & (children.size() - 1)) == 0) {
          std::erase_if(children, [](const auto& w) { return w.expired(); });
        }
        children.push_back(child);
        return;
      }
      why = err;
    }
    child->Cancel(why);
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable link, maybe null
  // The effective deadline, copied from the parent when the node is made, so reading it needs no
  // walk.
  std::optional<Clock::time_point> deadline;
  bool hasValue = false;
  std::string key;
  std::string value;
};

namespace {

// One timer thread fires every deadline.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: its thread lives for the process
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<CancelState> st) {
    {
      std::lock_guard lock(mu_);
      // Held weakly, so a pending deadline does not keep a dropped context alive. The entry itself
      // stays queued until its time comes.
      queue_.emplace(when, std::move(st));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    // The new entry may be due before the one the thread is sleeping for, so it must look again.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto st = it->second.lock();
      queue_.erase(it);
      // Cancel runs callbacks, and one that sets a new deadline would need this same mutex in Add.
      lock.unlock();
      if (st) st->Cancel(errs::ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The registration held so far is removed first. Setting the source's id to 0 then makes its
    // own Reset do nothing, so the callback is unregistered once.
    Reset();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
    unregister_ = o.unregister_;
  }
  return *this;
}

void Registration::Reset() {
  if (id_ == 0) return;
  if (auto owner = owner_.lock()) unregister_(owner.get(), id_);
  id_ = 0;
  owner_.reset();
}

bool Context::Done() const {
  if (!node_ || !node_->cancel) return false;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->done;
}

errs::Error Context::Err() const {
  if (!node_ || !node_->cancel) return {};
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

void Context::Wait() const {
  if (fiber::Active()) {
    // A fiber leaves its thread to the others meanwhile.
    fiber::SleepUntil([this] { return Done(); }, std::chrono::nanoseconds(-1));
    return;
  }
  if (!node_ || !node_->cancel) {
    // Cannot be cancelled: block forever, as a wait on its done channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a spurious wakeup does not end the wait.
    cv.wait(lock, [] { return false; });
    return;
  }
  auto& st = *node_->cancel;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  // Negative durations are clamped to zero because Wait passes -1 for a wait without a time limit.
  if (fiber::Active()) return fiber::SleepUntil([this] { return Done(); }, d.count() < 0 ? d.zero() : d);
  if (!node_ || !node_->cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto& st = *node_->cancel;
  std::unique_lock lock(st.mu);
  // True when the context is done, false when d ran out first.
  return st.cv.wait_for(lock, d, [&] { return st.done; });
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

// The nearest node wins, so a derived context can shadow an inherited key. The pointer stays valid
// while a context holding that chain lives.
const std::string* Context::Value(std::string_view key) const {
  for (const detail::Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->hasValue && n->key == key) return &n->value;
  }
  return nullptr;
}

std::string Context::ID() const {
  const std::string* v = Value("id");
  return v ? *v : std::string();
}

Context Context::WithValue(std::string key, std::string value) const {
  auto n = std::make_shared<detail::Node>();
  n->parent = node_;
  if (node_) {
    n->cancel = node_->cancel;
    n->deadline = node_->deadline;
  }
  n->hasValue = true;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(std::move(n));
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto st = std::make_shared<detail::CancelState>();
  auto n = std::make_shared<detail::Node>();
  n->parent = node_;
  n->cancel = st;
  if (node_) {
    n->deadline = node_->deadline;
    // If the parent is already done, the new state is cancelled right here with the parent's
    // reason.
    if (node_->cancel) node_->cancel->Adopt(st);
  }
  // The cancel function holds the state weakly: calling it after the context is gone does nothing.
  std::weak_ptr<detail::CancelState> w = st;
  CancelFunc cancel = [w] {
    if (auto s = w.lock()) s->Cancel(errs::ErrCanceled);
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point when) const {
  auto [c, cancel] = WithCancel();
  // WithCancel has just created this node and nobody else has seen it, so it can still be changed.
  auto* n = const_cast<detail::Node*>(c.node_.get());
  // A child can shorten the inherited deadline but not extend it: with the parent due in 5s,
  // asking for 10s leaves 5s.
  if (!n->deadline || when < *n->deadline) n->deadline = when;
  if (when <= Clock::now()) {
    n->cancel->Cancel(errs::ErrDeadlineExceeded);
  } else {
    detail::Timers::Get().Add(when, n->cancel);
  }
  return {c, cancel};
}

Registration Context::OnCancel(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return {};
  auto& st = node_->cancel;
  {
    std::lock_guard lock(st->mu);
    // Checked and registered under one lock, so Cancel cannot slip in between and miss the
    // callback. When already done, fn runs below on the calling thread, after unlocking, and the
    // returned Registration is empty.
    if (!st->done) {
      uint64_t id = st->nextId++;
      st->callbacks.emplace(id, std::move(fn));
      return Registration(st, id, [](void* owner, uint64_t id) {
        auto* state = static_cast<detail::CancelState*>(owner);
        std::lock_guard lock(state->mu);
        state->callbacks.erase(id);
      });
    }
  }
  fn();
  return {};
}

bool Context::CanBeCancelled() const { return node_ && node_->cancel; }

std::string NewID() {
  // Every request takes an ID: the kernel's random bytes are fetched a few
  // kilobytes at a time per thread instead of one system call per ID.
  thread_local std::array<uint8_t, 4096> pool;
  // Starts at the end of the pool, so a thread's first call fills it. One fill of 4096 bytes
  // serves 256 IDs of 16 bytes.
  thread_local size_t used = pool.size();
  if (used + 16 > pool.size()) {
    // On failure used stays as it was, so the next call tries the random source again; this one
    // falls back to a time-based UUID.
    if (uuid::ReadRandom(pool.data(), pool.size())) return uuid::TimeUUID().String();
    used = 0;
  }
  uuid::UUID u;
  std::memcpy(u.bytes.data(), pool.data() + used, 16);
  used += 16;
  // Sets the version 4 and variant bits of a random UUID: a byte 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next line.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u.String();
}

Context New(const Context& parent) { return parent.WithID(NewID()); }

}  // namespace ctx
