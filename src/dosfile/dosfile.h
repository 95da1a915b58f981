// The DOS file services: small routines over the DOS file functions, through
// which the run does all of its work on message files.
//
// Inputs are read, outputs are stored as 16-bit values into the caller's
// variables; a routine answers only through its outputs. A critical
// condition is the one exception: the platform call throws RunError and the
// routine stores nothing.
#pragma once

#include <cstdint>

#include "base/text.h"
#include "platform/platform.h"

namespace msgshift {

// A DOS name: at most 79 bytes and a zero byte.
inline constexpr size_t kDosNameBuffer = 80;
inline constexpr size_t kCopyBlock = 4096;

class DosFile {
 public:
  explicit DosFile(Platform& platform) : platform_(platform) {}

  // File handle operations.
  void DosOpen(const String& name, int16_t access, int16_t share, int16_t& handle, int16_t& error);
  void DosClose(int16_t handle);
  void DosRead(int16_t handle, String& buffer, int16_t& count, int16_t& status);
  void DosCreate(const String& name, int16_t attribute, int16_t& handle, int16_t& error);
  void DosWrite(int16_t handle, const String& buffer, int16_t& count, int16_t& status);

  // Directory search, through the private DTA.
  void DosFindFirst(const String& pattern, int16_t attribute_mask, int16_t& status);
  void DosFindNext(int16_t& status);
  void DosGetName(String& buffer, int16_t& length);
  void DosGetAttr(int16_t& attribute);
  void DosGetSize(int16_t& low, int16_t& high);
  void DosGetSizeLong(int32_t& size);
  void DosGetTime(int16_t& hours, int16_t& minutes, int16_t& seconds);
  void DosGetDate(int16_t& month, int16_t& day, int16_t& year);

  // Whole-file operations.
  void DosCopy(const String& source, const String& destination, int16_t& result);
  void DosDelete(const String& name, int16_t& result);
  void DosExists(const String& name, int16_t& result);

  // Copies `text` into `buffer` as a DOS name: cut before a zero byte or
  // after 79 bytes, then a zero byte.
  static void MakeDosName(const String& text, char (&buffer)[kDosNameBuffer]);
  // False when the DOS name of `text` would have to be cut. A service that
  // creates, replaces or deletes refuses such a name (3): the cut name could
  // stand for another file, outside the directory meant.
  static bool FitsDosName(const String& text) {
    // A zero ends the name, also the one in the buffer's last byte. A text
    // shorter than the buffer has one there at the latest: the one after its
    // end. Defined here, so that a service that has asked it already is not
    // made to ask it again for the same name.
    return text.size() < kDosNameBuffer ||
           text.view().substr(0, kDosNameBuffer).find('\0') != std::string_view::npos;
  }

 private:
  Platform& platform_;

  // Each module's own static data.
  char handle_name_[kDosNameBuffer] = {};
  char search_pattern_[kDosNameBuffer] = {};
  char private_dta_[kDtaSize] = {};
  char copy_source_name_[kDosNameBuffer] = {};
  char copy_destination_name_[kDosNameBuffer] = {};
  FileStamp copy_stamp_;
  char copy_buffer_[kCopyBlock] = {};
  char delete_name_[kDosNameBuffer] = {};
  char exists_name_[kDosNameBuffer] = {};
};

}  // namespace msgshift
