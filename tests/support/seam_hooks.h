// An interceptor made of functions, for a test that acts at a moment of a
// run or counts what it did: `before` may fail a call (its errno, or 0 to
// make it), `after` sees each call, and `made` counts the calls that were
// made and did not fail, by kind.
#pragma once

#include <functional>
#include <map>

#include "host/system_calls.h"

namespace msgshift::testing {

class SeamHooks : public sys::Interceptor {
 public:
  int Before(const sys::Event& event) override { return before ? before(event) : 0; }
  void After(const sys::Event& event) override {
    if (event.result >= 0 || event.call == sys::Call::kReaddir) ++made[event.call];
    if (after) after(event);
  }

  std::function<int(const sys::Event&)> before;
  std::function<void(const sys::Event&)> after;
  std::map<sys::Call, int> made;
};

}  // namespace msgshift::testing
