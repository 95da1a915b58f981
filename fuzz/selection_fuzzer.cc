// The choice of a message by its stored header. The first byte of an input
// says whether ARCmail is left in place; the rest is the header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "main/selection.h"
#include "require.h"

namespace {

// The header's layout written again on purpose: an independent check of the program's.
constexpr size_t kHeaderBytes = 190;
constexpr size_t kFuzzAttributeOffset = 186;

bool Contains(std::string_view text, std::string_view word) {
  return memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace msgshift;
  if (size < 1 || size - 1 > kMaxTextLength) return 0;
  bool skip_arcmail = (data[0] & 1) != 0;
  std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  bool received = header.size() >= kHeaderBytes && (header[kFuzzAttributeOffset] & 0x04) != 0;
  bool expected = received && !(skip_arcmail && Contains(header, "ARCmail"));
  fuzz::Require(IsSelected(String(header), skip_arcmail) == expected,
                "a header is taken when received and, with A, free of ARCmail");
  return 0;
}
