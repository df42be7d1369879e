// A value together with the mutex that guards it: the value is reached only through `lock()`,
// so no reader forgets the lock. Each field of the application state is one (app_state.h).
//
//   auto logs = state.logs.lock();   // held until `logs` goes
//   logs->push_back(line);
#pragma once

#include <mutex>
#include <utility>

namespace velto::app {

template <class T>
class Guarded {
 public:
  // The value, with the lock held for as long as this object lives.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Never call it while holding this same lock.
  [[nodiscard]] Locked lock() { return Locked(mutex_, value_); }

  // A copy of the value, taken under the lock.
  [[nodiscard]] T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Puts `value` in under the lock; the old value is destroyed after the lock is released.
  void replace(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  std::mutex mutex_;
  T value_{};  // guarded by mutex_
};

}  // namespace velto::app
