#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace quarnel::util {

// A value behind a mutex that remembers whether a holder failed while
// holding it. A guard that is destroyed during stack unwinding (its holder
// left by an exception) marks the lock poisoned, because the value may have
// been left half-changed; the mark stays for the life of the lock. A
// poisoned lock can still be taken: the guard reports it and callers decide
// what to do.
//
// Thread rules: any thread may lock; the value is reached only through a
// guard.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // True when the lock was already poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()), was_poisoned_(owner->poisoned_) {}

    Guarded* owner_;
    int exceptions_;
    bool was_poisoned_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free. The guard releases it.
  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written only by a holder
  T value_{};
};

}  // namespace quarnel::util
