/*
 * Builds the text of a failed call piece by piece in one string, each new note overwriting the one
 * before.
 */
#include "host/failure_note.h"

#include <cstring>

namespace msgshift {

void FailureNote::Note(const char* call, const HostDir* dir, std::string_view leaf, int err,
                       const char* why) {
  text_ = call;
  text_ += ' ';
  text_ += leaf;
  if (dir != nullptr) {
    text_ += " in ";
    text_ += dir->path;
  }
  text_ += ": ";
  if (err != 0) text_ += std::strerror(err);
  // Brackets only set the reason off from strerror's words; with `err` 0 it follows the colon
  // bare.
  if (err != 0 && why != nullptr) text_ += " (";
  if (why != nullptr) text_ += why;
  if (err != 0 && why != nullptr) text_ += ")";
}

}  // namespace msgshift
