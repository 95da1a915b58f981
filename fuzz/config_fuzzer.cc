// The configuration file as the run reads it: its fields, then the steps that
// turn them into the run's settings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/run_error.h"
#include "main/config_reader.h"
#include "require.h"

namespace msgshift {
namespace {

using fuzz::Require;

// An `error` of 0 means that no RunError was thrown. Otherwise `fields` keeps what was read before
// the failure.
struct Reading {
  ConfigFields fields;
  int16_t error = 0;
};

// The fields in the run's order: two, and the third only when the data goes
// on. The data is served at most `piece` bytes at a time.
Reading ReadFields(std::string_view data, size_t piece) {
  size_t offset = 0;
  FieldReader reader([&](char* buffer, size_t capacity) {
    // With 10 bytes of data, a piece of 7 and ample capacity, the calls serve 7, 3 and then 0
    // bytes. `piece` must be at least 1, or no data would ever be served.
    size_t count = std::min({capacity, piece, data.size() - offset});
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(buffer, data.data() + offset, count);
    offset += count;
    return count;
  });
  Reading reading;
  try {
    reading.fields.netmail = reader.ReadField();
    reading.fields.hold = reader.ReadField();
    if (!reader.DataEnded()) {
      reading.fields.option = reader.ReadField();
      reading.fields.has_option = true;
    }
  } catch (const RunError& failure) {
    reading.error = failure.number;
  }
  return reading;
}

// Fields read before a failure are compared too, so two readings must fail at the same point with
// the same error. `has_option` tells an empty option from an absent one.
bool SameReading(const Reading& a, const Reading& b) {
  return a.error == b.error && a.fields.netmail == b.fields.netmail &&
         a.fields.hold == b.fields.hold && a.fields.option == b.fields.option &&
         a.fields.has_option == b.fields.has_option;
}

bool HasLowerLetter(const String& text) {
  return std::any_of(text.view().begin(), text.view().end(),
                     [](char byte) { return byte >= 'a' && byte <= 'z'; });
}

// What the run relies on in a path that was not rejected.
void RequireUsablePath(const String& path) {
  // Must come first: the next two demands index the path, and Require aborts before they could
  // touch an empty one.
  Require(!path.empty(), "a good path is not empty");
  Require(path[path.size() - 1] == '\\', "a good path ends in a backslash");
  Require(path[0] != ' ', "a good path does not begin with a blank");
  Require(FindByte(path, ';') == 0, "a good path holds no comment");
  Require(!HasLowerLetter(path), "a good path is upper-cased");
}

void RequireSettings(const ConfigFields& fields) {
  Configuration config;
  try {
    config = ApplyConfigurationSteps(fields);
  } catch (const RunError& failure) {
    // RunError is the only exception caught, and any number but this one breaks the demand. After
    // a permitted failure there are no settings to judge.
    Require(failure.number == error::kIllegalFunctionCall, "the steps fail only with error 5");
    return;
  }
  switch (config.verdict) {
    case PathVerdict::kBadNetmail:
      Require(!config.netmail_path.empty() && config.netmail_path[0] == ';',
              "a bad netmail path is shown with its comment");
      return;
    case PathVerdict::kBadHold:
      // substr(0, 1) also works on an empty field, where indexing the first byte would not.
      Require(Trim(fields.netmail).view().substr(0, 1) != ";",
              "the netmail path is judged before the hold path");
      Require(!config.hold_path.empty() && config.hold_path[0] == ';',
              "a bad hold path is shown with its comment");
      return;
    case PathVerdict::kNetmailTooLong:
      // Too long is still well formed: the path must meet every other demand. The hold path is not
      // looked at for this verdict.
      RequireUsablePath(config.netmail_path);
      Require(config.netmail_path.size() > kMaxNetmailPath,
              "a netmail path is refused as too long only when it is");
      return;
    case PathVerdict::kHoldTooLong:
      RequireUsablePath(config.hold_path);
      Require(config.netmail_path.size() <= kMaxNetmailPath,
              "the netmail path's length is judged before the hold path's");
      Require(config.hold_path.size() > kMaxHoldPath,
              "a hold path is refused as too long only when it is");
      return;
    case PathVerdict::kGood:
      RequireUsablePath(config.netmail_path);
      Require(
          config.netmail_path.size() <= kMaxNetmailPath && config.hold_path.size() <= kMaxHoldPath,
          "a good path fits the names formed in it");
      RequireUsablePath(config.hold_path);
      // Holds in both directions: KILL must give 1, and any other option text, the empty one
      // included, must give 0.
      Require(config.kill_mode == (config.option_text == String("KILL") ? 1 : 0),
              "the kill mode is set exactly by the option KILL");
      return;
  }
  // Each case above returns, so this is reached only by a verdict outside the enumerators listed.
  Require(false, "a verdict is one of five");
}

}  // namespace
}  // namespace msgshift

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace msgshift;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // SIZE_MAX never limits a piece, so only the reader's own capacity splits the data. This reading
  // is the reference for the two below.
  Reading whole = ReadFields(text, SIZE_MAX);
  // Where the buffer is refilled must not change what is read.
  Require(SameReading(whole, ReadFields(text, 1)), "byte-by-byte reading gives the same fields");
  // Pieces of 7 put the refills at other offsets than single bytes do, so a field can be split in
  // its middle with several bytes on either side.
  Require(SameReading(whole, ReadFields(text, 7)), "reading in odd pieces gives the same fields");
  if (whole.error != 0) {
    // Error 5 is accepted only when the input is longer than kMaxTextLength, since a shorter one
    // cannot hold a field past that limit.
    Require(whole.error == error::kInputPastEndOfFile ||
                (whole.error == error::kIllegalFunctionCall && size > kMaxTextLength),
            "reading fails only at the end of the data or past the text limit");
    return 0;
  }
  // One check is enough, as the other two readings were just shown to hold equal fields.
  RequireSettings(whole.fields);
  return 0;
}
