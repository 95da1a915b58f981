// The lines of the console log as the whole-program tests expect them, byte
// for byte: written here once, apart from the program's own texts, so that
// a test checks them rather than repeats them.
#pragma once

#include <string>

namespace msgshift::testing {

inline const std::string kBanner = "MSGSHIFT 1.1 - moves received netmail to the hold directory";

// The banner and the "Reading" block, with their blank lines.
inline std::string Head(const std::string& netmail_path = "NETMAIL\\") {
  return kBanner + "\r\n\r\nReading " + netmail_path + " ...\r\n\r\n";
}

// A move to HOLD\, with the blank line before it.
inline std::string Moving(const std::string& number_text, int hold_number) {
  return "\r\nMoving #" + number_text + " to HOLD\\" + std::to_string(hold_number) + ".MSG\r\n";
}

}  // namespace msgshift::testing
