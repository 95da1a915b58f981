#include "main/diagnostics.h"
#include "main/run_state.h"

namespace msgshift {

namespace {

constexpr int32_t kLastHoldNumber = 32767;
constexpr std::string_view kHoldSuffix = ".MSG";

// Why a copy failed: the host's words, or when it has none and the hold
// directory is what stops it, what is wrong with that directory.
std::string CopyReason(Platform& platform, const std::string& host_failure, const String& hold_path,
                       int16_t status) {
  if (!host_failure.empty()) return host_failure;
  char hold_name[kDosNameBuffer];
  DosFile::MakeDosName(hold_path, hold_name);
  uint16_t access = platform.DirectoryAccess(hold_name, true);
  if (access == 0) return StatusWords(status);
  return "the hold directory " + ShownPath(platform, hold_path) + " " +
         DirectoryTrouble(access, platform.TakeFailure());
}

}  // namespace

void RunState::FindFreeNumberAndTransfer() {
  if (!spellings_noted_) NoteSpellings();
  // Numbers found taken are passed for good: once the search has run out,
  // later messages are not put through it again.
  if (!hold_numbers_exhausted_) {
    for (HoldNumber = NextHoldNumber; HoldNumber <= kLastHoldNumber; ++HoldNumber) {
      FormHoldName();
      dos_.DosExists(HoldName, ExistsStatus);
      if (ExistsStatus == 0) {
        TransferTo(HoldNumber);
        return;
      }
    }
    hold_numbers_exhausted_ = true;
  }
  Diagnose(ShownPath(platform_, FullName) + " left in place: no hold number up to " +
           std::to_string(kLastHoldNumber) + " is left in this run");
  dos_.DosClose(FileHandle);
}

void RunState::FormHoldName() {
  // The numbers are tried one after another through the whole run, so the
  // name of the number before is at hand: only its digits change, unless
  // the number gains one.
  if (HoldNumber == hold_name_number_ + 1 &&
      HoldNumberText.IncrementDigits(0, HoldNumberText.size()) &&
      HoldName.IncrementDigits(HoldPath.size(), HoldName.size() - kHoldSuffix.size())) {
    hold_name_number_ = HoldNumber;
    return;
  }
  HoldNumberText.AssignDigitsOf(HoldNumber);
  HoldName.AssignJoined({HoldPath.view(), HoldNumberText.view(), kHoldSuffix});
  hold_name_number_ = HoldNumber;
}

void RunState::TransferTo(int32_t free_number) {
  if (KillMode == 0) {
    LogLine.Assign("");
    PrintLine();
    LogLine.AssignJoined({"Moving #", NumberText.view(), " to ", HoldName.view()});
    PrintLine();
  }
  dos_.DosClose(FileHandle);

  TransferStatus = 0;
  HostFailure();
  if (KillMode == 0) dos_.DosCopy(FullName, HoldName, TransferStatus);
  if (TransferStatus != 0) {
    std::string reason = CopyReason(platform_, HostFailure(), HoldPath, TransferStatus);
    Diagnose("cannot copy " + ShownPath(platform_, FullName) + " to " +
             ShownPath(platform_, HoldName) + ": " + reason + "; the message stays where it is");
    ReportAndEnd("Error copying " + FullName + " to " + HoldName);
  }

  if (KillMode != 0) {
    LogLine.AssignJoined({"Deleting Message #", NumberText.view()});
    PrintLine();
  }
  HostFailure();
  dos_.DosDelete(FullName, TransferStatus);
  if (TransferStatus != 0) {
    std::string reason = Reason(HostFailure(), TransferStatus);
    Diagnose("cannot delete " + ShownPath(platform_, FullName) + ": " + reason +
             "; the message stays where it is");
    ReportAndEnd("Error deleting " + FullName);
  }
  NextHoldNumber = free_number + 1;
}

void RunState::SettleTransfers() {
  BatchFailure failure;
  HostFailure();
  uint16_t code = platform_.EndBatch(failure);
  if (code == 0) return;
  String source(failure.source);
  String target(failure.target);
  if (failure.deleting) {
    Diagnose("cannot delete " + failure.source + ": " + Reason(HostFailure(), code) +
             "; the message stays where it is");
    ReportAndEnd("Error deleting " + source);
  }
  Diagnose("cannot copy " + failure.source + " to " + failure.target + ": " +
           Reason(HostFailure(), code) +
           "; that message and the ones after it stay where they are");
  ReportAndEnd("Error copying " + source + " to " + target);
}

}  // namespace msgshift
