// Messages laid for a test: a stored message whose text names its path.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_writer.h"
#include "support/exactly_once.h"

namespace msgshift::testing {

// Writes a message with `attribute` at `path` and gives its bytes.
inline std::string LayMessage(const std::string& path, unsigned attribute = msgwrite::kReceived) {
  msgwrite::MessageFields fields;
  fields.attribute = attribute;
  fields.body = "Text of " + path;
  std::string bytes = msgwrite::StoredMessage(fields);
  EXPECT_TRUE(msgwrite::WriteFile(path, bytes)) << path;
  return bytes;
}

// Messages named 2.msg, 3.msg, ..., with text bodies of `sizes`, every one
// received but the one at `unreceived`.
inline std::vector<LaidMessage> VariedMessages(const std::vector<long>& sizes, size_t unreceived) {
  std::vector<LaidMessage> messages;
  for (size_t i = 0; i < sizes.size(); ++i) {
    msgwrite::MessageFields fields;
    fields.attribute = i == unreceived ? 0 : msgwrite::kReceived;
    fields.body_size = sizes[i];
    fields.seed = static_cast<unsigned long>(i + 1);
    messages.push_back(
        {std::to_string(i + 2) + ".msg", msgwrite::StoredMessage(fields), fields.attribute != 0});
  }
  return messages;
}

}  // namespace msgshift::testing
