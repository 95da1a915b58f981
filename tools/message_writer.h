// Stored netmail messages for samples, tests and benchmarks: a 190-byte
// header (names, subject, date, node numbers, the attribute word at offset
// 186) followed by the text and a closing zero byte.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace msgwrite {

inline constexpr size_t kHeaderSize = 190;
inline constexpr size_t kAttributeOffset = 186;
inline constexpr unsigned kReceived = 0x0004;

struct MessageFields {
  unsigned attribute = 0;
  std::string from = "Sysop";
  std::string to = "Point";
  std::string subject = "Netmail";
  std::string body;
  long body_size = -1;  // When 0 or more: a varied text of that size instead of `body`.
  unsigned long seed = 1;
  long length = -1;  // When 0 or more: the whole file cut or padded to that size.
};

namespace detail {

inline void PutField(std::string& header, size_t offset, size_t width, const std::string& text) {
  std::memcpy(&header[offset], text.data(), std::min(width - 1, text.size()));
}

inline void PutWord(std::string& header, size_t offset, unsigned value) {
  header[offset] = static_cast<char>(value & 0xFF);
  header[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

}  // namespace detail

// A text of `size` bytes, different for each seed, in CR-ended lines.
inline std::string VariedText(long size, unsigned long seed) {
  std::string text;
  text.reserve(size);
  unsigned long state = seed * 2654435761UL + 12345;
  while (static_cast<long>(text.size()) < size) {
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    char line[80];
    int n = std::snprintf(line, sizeof line, "Line %lu of message %lu.\r", state >> 40, seed);
    text.append(line, n);
  }
  text.resize(size);
  return text;
}

inline std::string StoredMessage(const MessageFields& fields) {
  std::string header(kHeaderSize, '\0');
  detail::PutField(header, 0, 36, fields.from);
  detail::PutField(header, 36, 36, fields.to);
  detail::PutField(header, 72, 72, fields.subject);
  detail::PutField(header, 144, 20, "22 Dec 26  12:00:00");
  detail::PutWord(header, 166, 1);    // Destination node.
  detail::PutWord(header, 168, 2);    // Origin node.
  detail::PutWord(header, 172, 100);  // Origin net.
  detail::PutWord(header, 174, 100);  // Destination net.
  detail::PutWord(header, kAttributeOffset, fields.attribute);
  std::string body = fields.body_size >= 0 ? VariedText(fields.body_size, fields.seed) : fields.body;
  std::string message = header + body + std::string(1, '\0');
  if (fields.length >= 0) message.resize(fields.length, '\0');
  return message;
}

// Writes `bytes` to `path`; with `mtime`, gives the file that modification
// time. False on any failure.
inline bool WriteFile(const std::string& path, const std::string& bytes,
                      const timespec* mtime = nullptr) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (written && mtime) {
    timespec times[2] = {*mtime, *mtime};
    written = futimens(fd, times) == 0;
  }
  return close(fd) == 0 && written;
}

}  // namespace msgwrite
