// The outcome of an operation as one text that a test compares whole: "ok", or "KIND: message".
#pragma once

#include <string>

#include "core/result.h"

namespace test_support {

inline std::string outcome(const core::Status& s) {
  if (s) return "ok";
  return std::string(core::kind_name(s.error().kind)) + ": " + s.error().message;
}

template <typename T>
std::string outcome(const core::Result<T>& r) {
  return r ? std::string("ok") : outcome(core::Status(r.error()));
}

}  // namespace test_support
