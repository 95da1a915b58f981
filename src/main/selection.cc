#include "main/selection.h"

#include "main/diagnostics.h"
#include "main/number_text.h"
#include "main/run_state.h"

namespace msgshift {

bool IsSelected(const String& header, bool skip_arcmail) {
  if (header.size() < kHeaderLength) return false;
  // Only the low byte of the attribute word is looked at.
  if ((static_cast<uint8_t>(header[kAttributeOffset]) & kReceivedFlag) == 0) return false;
  return !(skip_arcmail && FindText(header, "ARCmail") != 0);
}

void RunState::ProcessFile() {
  InSection(section::kMain, [&] {
    dos_.DosGetName(NameBuffer, NameLength);
    ParseNumber();
    if (SkipFile != 0) return;
    HostFailure();
    dos_.DosOpen(FullName, dos::kReadWriteAccess, dos::kShareCompatibility, FileHandle, OpenError);
    // A message that cannot be opened is left where it is: there is no header
    // to judge it by, and the handle is not the message's.
    if (OpenError != 0) {
      Diagnose(ShownPath(platform_, FullName) +
               " left in place: it cannot be opened for reading and writing: " +
               Reason(HostFailure(), OpenError));
      return;
    }
    ReadHeader();
    TransferMessage();
    dos_.DosClose(FileHandle);
  });
}

void RunState::ParseNumber() {
  InSection(section::kMain, [&] {
    try {
      Trapped([&] {
        // Formed in the room the texts have from the message before: no
        // text is made anew for each message.
        std::string_view name = NameBuffer.view().substr(0, NameLength < 0 ? 0 : NameLength);
        // The netmail path is in the full name from the message before:
        // only the name after it is written again.
        if (full_name_has_path_) {
          FullName.AssignAfter(NetmailPath.size(), name);
        } else {
          FullName.AssignJoined({NetmailPath.view(), name});
          full_name_has_path_ = true;
        }
        SkipFile = -1;
        // The name as found again in the full name: all of it from the
        // position after the path on, and nothing when that is past its end.
        std::string_view found_name;
        auto from = static_cast<size_t>(PathLength);
        if (PathLength >= 0 && from < FullName.size()) {
          found_name = std::string_view(FullName.data() + from, FullName.size() - from);
        }
        // A name has a dozen bytes at most: they are looked at here, not
        // handed to a search.
        size_t dot = 0;
        while (dot < found_name.size() && found_name[dot] != '.') ++dot;
        NumberText.Assign(found_name.substr(0, dot));
        MessageNumber = NearestInteger(NumberTextValue(NumberText));
        if (MessageNumber > 0) SkipFile = 0;
      });
    } catch (const Resume& resume) {
      if (resume.where != ResumePoint::kParseNumberReturn) throw;
    }
    current_section_ = section::kMessage;  // The return step.
  });
}

void RunState::ReadHeader() {
  InSection(section::kMessage, [&] {
    int16_t count = 0;
    int16_t status = 0;
    dos_.DosRead(FileHandle, HeaderBuffer, count, status);
    header_complete_ = count == static_cast<int16_t>(HeaderBuffer.size());
  });
}

void RunState::TransferMessage() {
  InSection(section::kMessage, [&] {
    // A read that stopped short leaves bytes of an earlier header in the buffer.
    if (!header_complete_) {
      Diagnose(ShownPath(platform_, FullName) +
               " left in place: it is shorter than a message header (" +
               std::to_string(kHeaderLength) + " bytes)");
      return;
    }
    if (!IsSelected(HeaderBuffer, SkipArcmail == 1)) return;
    FindFreeNumberAndTransfer();
  });
}

}  // namespace msgshift
