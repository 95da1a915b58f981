// What a fuzz target demands of every input: a broken demand names itself
// and aborts, which the fuzzer reports as a crash with the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace msgshift::fuzz {

inline void Require(bool holds, const char* demand) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", demand);
  std::abort();
}

}  // namespace msgshift::fuzz
