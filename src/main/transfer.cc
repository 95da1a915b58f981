#include "main/diagnostics.h"
#include "main/run_state.h"

namespace msgshift {

namespace {

constexpr int32_t kLastHoldNumber = 32767;

}  // namespace

void RunState::FindFreeNumberAndTransfer() {
  // Numbers found taken are passed for good: once the search has run out,
  // later messages are not put through it again.
  if (!hold_numbers_exhausted_) {
    for (HoldNumber = NextHoldNumber; HoldNumber <= kLastHoldNumber; ++HoldNumber) {
      HoldNumberText = DigitsOf(HoldNumber);
      HoldName = HoldPath + HoldNumberText + ".MSG";
      dos_.DosExists(HoldName, ExistsStatus);
      if (ExistsStatus == 0) {
        TransferTo(HoldNumber);
        return;
      }
    }
    hold_numbers_exhausted_ = true;
  }
  dos_.DosClose(FileHandle);
}

void RunState::TransferTo(int32_t free_number) {
  if (KillMode == 0) {
    LogLine = "";
    PrintLine();
    LogLine = "Moving #" + NumberText + " to " + HoldName;
    PrintLine();
  }
  dos_.DosClose(FileHandle);

  TransferStatus = 0;
  HostFailure();
  if (KillMode == 0) dos_.DosCopy(FullName, HoldName, TransferStatus);
  if (TransferStatus != 0) {
    Diagnose("cannot copy " + FullName.str() + " to " + HoldName.str() + ": " +
             Reason(HostFailure(), TransferStatus) + "; the message stays where it is");
    ReportAndEnd("Error copying " + FullName + " to " + HoldName);
  }

  if (KillMode != 0) {
    LogLine = "Deleting Message #" + NumberText;
    PrintLine();
  }
  HostFailure();
  dos_.DosDelete(FullName, TransferStatus);
  if (TransferStatus != 0) {
    Diagnose("cannot delete " + FullName.str() + ": " + Reason(HostFailure(), TransferStatus) +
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
