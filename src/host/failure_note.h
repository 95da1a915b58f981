// The host's own words for the last host call that failed, for the sysop.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "host/host_paths.h"

namespace msgshift {

class FailureNote {
 public:
  // "<call> <leaf> in <dir>: <strerror>" and, with `why`, its reason.
  void Note(const char* call, const HostDir* dir, std::string_view leaf, int err,
            const char* why = nullptr);
  void Note(const char* call, const HostName& name, int err, const char* why = nullptr) {
    Note(call, name.dir, name.leaf, err, why);
  }
  void Set(std::string text) { text_ = std::move(text); }
  // The words, which are cleared.
  std::string Take() { return text_.empty() ? std::string() : std::exchange(text_, std::string()); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace msgshift
