/*
 * Each Context points at a shared State holding a mutex, a condition variable, the cancelled flag,
 * an optional deadline and a callback list. cancel sets the flag once, wakes sleepers and runs the
 * callbacks it took out of the list. A child registers a callback on its parent that cancels it.
 * Deadlines never trigger callbacks: err and sleepUntil compare against the clock on each call.
 */
#include "base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace ostrel::base {

// Built on the first call and returned by reference, so every caller gets the same object.
const Error& errCanceled() {
  static const Error kE = Error::sentinel("context canceled");
  return kE;
}

const Error& errDeadlineExceeded() {
  static const Error kE = Error::sentinel("context deadline exceeded");
  return kE;
}

// where is valid only while linked is true; both change only under the owner's mutex.
struct Context::Registration::Entry {
  std::function<void()> fn;
  std::weak_ptr<State> owner;
  std::list<std::shared_ptr<Entry>>::iterator where;
  bool linked = false;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable changed;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::list<std::shared_ptr<Registration::Entry>> callbacks;
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline lookups
  Registration parentLink;

  void cancel() {
    std::list<std::shared_ptr<Registration::Entry>> run;
    {
      std::lock_guard lock(mu);
      // A second cancel returns here, so the callbacks run once.
      if (cancelled) return;
      cancelled = true;
      // The callbacks run after the lock is released, so one may cancel a child or call back into
      // this context without deadlocking on mu.
      run.swap(callbacks);
      for (auto& entry : run) entry->linked = false;
    }
    changed.notify_all();
    for (auto& entry : run) entry->fn();
  }

  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

Context::Registration::~Registration() {
  if (!entry_) return;
  // If the State is already gone there is nothing to unlink; linked false means cancel already
  // took the entry out.
  if (auto owner = entry_->owner.lock()) {
    std::lock_guard lock(owner->mu);
    if (entry_->linked) {
      owner->callbacks.erase(entry_->where);
      entry_->linked = false;
    }
  }
}

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weakChild = child;
  // The parent holds the child only weakly, so its list does not keep a dropped child alive;
  // parentLink unregisters the callback when the child's State goes.
  child->parentLink = onCancel([weakChild] {
    if (auto c = weakChild.lock()) c->cancel();
  });
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  std::lock_guard lock(child.state_->mu);
  // Keeps the earlier of the inherited and the requested deadline, so a child never ends later
  // than its parent.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

void Context::cancel() const { state_->cancel(); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return errCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return errDeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::sleepUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  Clock::time_point limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  // Only cancel notifies; the wait also ends at limit. With until 10 s away and the deadline 2 s
  // away, it wakes after 2 s and returns false.
  state_->changed.wait_until(lock, limit, [&] { return state_->cancelled; });
  if (state_->cancelled) return false;
  if (state_->deadline && Clock::now() >= *state_->deadline) return false;
  return Clock::now() >= until;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  reg.entry_ = std::make_shared<Registration::Entry>();
  reg.entry_->fn = std::move(fn);
  reg.entry_->owner = state_;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      state_->callbacks.push_back(reg.entry_);
      reg.entry_->where = std::prev(state_->callbacks.end());
      reg.entry_->linked = true;
      return reg;
    }
  }
  // Already cancelled: fn runs at once on this thread, and the returned registration is unlinked,
  // so its destructor does nothing.
  reg.entry_->fn();
  return reg;
}

}  // namespace ostrel::base
