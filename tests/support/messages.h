// Messages laid for a test: a stored message whose text names its path.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "message_writer.h"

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

}  // namespace msgshift::testing
