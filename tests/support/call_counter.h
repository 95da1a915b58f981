// Counts the system calls beneath the host layer while it lives, through
// the seam's interceptor, so that a test can say what an operation costs.
#pragma once

#include <array>
#include <cstddef>

#include "host/system_calls.h"

namespace msgshift::testing {

class CallCounter : public sys::Interceptor {
 public:
  CallCounter() { sys::SetInterceptor(this); }
  ~CallCounter() override { sys::SetInterceptor(nullptr); }
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  int Before(const sys::Event& event) override {
    ++counts_[static_cast<size_t>(event.call)];
    return 0;
  }
  void After(const sys::Event& event) override {
    if (event.call == sys::Call::kGetdents64 && event.result == 0) ++reads_;
  }

  size_t operator[](sys::Call call) const { return counts_[static_cast<size_t>(call)]; }
  size_t Total() const {
    size_t total = 0;
    for (size_t count : counts_) total += count;
    return total;
  }
  // Directory reads: each getdents64 that came to the end of a directory.
  size_t reads() const { return reads_; }
  // Every call of a kind that looks at or opens a name.
  size_t ByName() const {
    return (*this)[sys::Call::kOpen] + (*this)[sys::Call::kOpenat] + (*this)[sys::Call::kStat] +
           (*this)[sys::Call::kLstat] + (*this)[sys::Call::kFstatat];
  }

 private:
  std::array<size_t, sys::kCallKinds> counts_{};
  size_t reads_ = 0;
};

}  // namespace msgshift::testing
