/*
 * Turns error numbers, DOS status values and paths into the words of diagnostic lines; nothing
 * here prints or keeps state, so the caller decides where a line goes. Reason prefers the host's
 * own account of a failure and falls back on the words for the status when that account is empty.
 * DirectoryTrouble builds on it, while UnexpectedErrorLine puts the host's account after the
 * number and its name. SpelledOtherwise stands apart: it compares two paths that ComponentsOf has
 * split.
 */
#include "main/diagnostics.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/run_error.h"
#include "dosfile/dosfile.h"
#include "platform/dos_codes.h"

namespace msgshift {

std::string ErrorName(int16_t number) {
  switch (number) {
    case error::kIllegalFunctionCall:
      return "Illegal function call";
    case error::kOverflow:
      return "Overflow";
    case error::kTypeMismatch:
      return "Type mismatch";
    case error::kOutOfStringSpace:
      return "Out of string space";
    case error::kStringFormulaTooComplex:
      return "String formula too complex";
    case error::kDeviceTimeout:
      return "Device timeout";
    case error::kDeviceFault:
      return "Device fault";
    case error::kOutOfPaper:
      return "Out of paper";
    case error::kFileNotFound:
      return "File not found";
    case error::kDeviceIoError:
      return "Device I/O error";
    case error::kInputPastEndOfFile:
      return "Input past end of file";
    case error::kDeviceUnavailable:
      return "Device unavailable";
    case error::kPermissionDenied:
      return "Permission denied";
    case error::kDiskNotReady:
      return "Disk not ready";
    case error::kDiskMediaError:
      return "Disk-media error";
    case error::kPathFileAccessError:
      return "Path/File access error";
    case error::kPathNotFound:
      return "Path not found";
    default:
      return "unknown error";
  }
}

std::string StatusWords(int16_t status) {
  switch (status) {
    case -1:
      return "the transfer could not be completed";
    case dos::kFileNotFound:
      return "file not found";
    case dos::kPathNotFound:
      return "path not found";
    case dos::kTooManyOpenFiles:
      return "too many open files";
    case dos::kAccessDenied:
      return "access denied";
    case dos::kInvalidHandle:
      return "invalid handle";
    case dos::kSharingViolation:
      return "sharing violation (another program has it open for writing)";
    case dos::kLockViolation:
      return "lock violation";
    default:
      return "DOS error " + std::to_string(status);
  }
}

std::string Reason(const std::string& host_failure, int16_t status) {
  return host_failure.empty() ? StatusWords(status) : host_failure;
}

std::string ShownPath(Platform& platform, const String& dos_name) {
  char name[kDosNameBuffer];
  DosFile::MakeDosName(dos_name, name);
  std::string host = QuotedForHost(platform.HostPathOf(name));
  // With no DOS name to show, the host path leads and is not put in brackets.
  if (dos_name.empty()) return host + " (the current directory)";
  return WithVisibleControls(dos_name.view()) + " (" + host + ")";
}

std::string DirectoryTrouble(uint16_t access, const std::string& host_failure) {
  // A missing directory gets the host's words alone, without the "cannot be read" lead that the
  // other codes get.
  if (access == dos::kPathNotFound) return host_failure.empty() ? "does not exist" : host_failure;
  return "cannot be read: " + Reason(host_failure, static_cast<int16_t>(access));
}

std::string UnexpectedErrorLine(int16_t number, int16_t section, const std::string& host_failure) {
  std::string report = "unexpected error " + std::to_string(number) + " (" + ErrorName(number) +
                       ") at " + std::to_string(section);
  // Error 70 stands for a write-protected disk as well: a read-only file
  // system is said as such, apart from the number it is reported with.
  std::string_view read_only = std::strerror(EROFS);
  // The match is on text: host_failure has to contain the very words strerror gives for EROFS.
  // Another cause of the same error number falls through to the general line below.
  if (number == error::kPermissionDenied && host_failure.find(read_only) != std::string::npos) {
    return "the file system is read-only: " + host_failure + "; the run ends with error " +
           std::to_string(number) + " at " + std::to_string(section) + " (a write-protected disk)";
  }
  return report + (host_failure.empty() ? "" : ": " + host_failure);
}

std::string OptionNote(const String& option, const String& field) {
  // The note quotes this trimmed field as it was written, not the option the run compares with
  // KILL.
  String written = Trim(field);
  // Empty, or a comment (a KILL put out of use): nothing to say.
  if (option.empty() || option == String("KILL") || written.view().starts_with(";")) return "";
  return "the third field of MSGSHIFT.CFG, " + WithVisibleControls(written.view()) +
         ", is not KILL; an ordinary move";
}

namespace {

// The views returned point into the bytes of `path`, so the caller's text must outlive them. With
// `dos` set, "C:\NET\.\MAIL" loses its drive and gives NET and MAIL; a ".." is kept as a
// component.
std::vector<std::string_view> ComponentsOf(std::string_view path, bool dos) {
  if (dos && path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
  std::vector<std::string_view> components;
  size_t start = 0;
  // The loop runs one past the last byte so that the end of the path closes the last component;
  // the size test comes first, which keeps path[i] from being read there.
  for (size_t i = 0; i <= path.size(); ++i) {
    bool separator = i == path.size() || path[i] == '/' || (dos && path[i] == '\\');
    if (!separator) continue;
    std::string_view component = path.substr(start, i - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = i + 1;
  }
  return components;
}

}  // namespace

bool SpelledOtherwise(const String& as_written, const std::string& host_path) {
  std::vector<std::string_view> written = ComponentsOf(as_written.view(), true);
  std::vector<std::string_view> found = ComponentsOf(host_path, false);
  // A host path with fewer components cannot be lined up with the written one, so no difference is
  // reported.
  if (found.size() < written.size()) return false;
  // Lines up the ends of both paths: NET\MAIL against /home/bbs/net/mail gives 4 - 2 = 2, so NET
  // is compared with net. The comparison is byte for byte, and a difference in case alone counts.
  size_t offset = found.size() - written.size();
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != found[offset + i]) return true;
  }
  return false;
}

}  // namespace msgshift
