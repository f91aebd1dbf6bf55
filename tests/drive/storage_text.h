// A storage's answers as texts that a test compares whole: a listing as "name:size,folder/", and
// the bytes of a read (or its outcome when it fails).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drive/drive_storage.h"
#include "support/outcome_text.h"

namespace drive_test {

inline std::string names(const core::Result<std::vector<drive::StorageEntry>>& entries) {
  if (!entries) return test_support::outcome(entries);
  std::string out;
  for (const auto& e : *entries) out += (out.empty() ? "" : ",") + e.name + (e.is_dir ? "/" : ":" + std::to_string(e.size));
  return out;
}

inline std::string read_text(drive::DriveStorage& s, const std::string& path, std::uint64_t offset = 0,
                             std::optional<std::uint64_t> length = {}) {
  auto reader = s.read(path, offset, length);
  if (!reader) return test_support::outcome(reader);
  auto bytes = drive::read_all(**reader, 1 << 26);
  return bytes ? *bytes : test_support::outcome(bytes);
}

}  // namespace drive_test
