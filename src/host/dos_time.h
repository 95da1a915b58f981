// The host's file times as DOS packs them.
#pragma once

#include <ctime>

#include "platform/platform.h"

namespace msgshift {

// The DOS time and date words of `modified` in local time, with the host
// stamp kept in full. Times before 1980 or after 2107 are held at the ends
// of the range DOS can pack.
FileStamp FileStampOf(const timespec& modified);

// The host time a stamp stands for: its host stamp, or, when it has none,
// the local time its DOS words pack.
timespec HostTimeOf(const FileStamp& stamp);

}  // namespace msgshift
