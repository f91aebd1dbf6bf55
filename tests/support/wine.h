// Test helper for the Windows build: whether the tests run under Wine, which lacks some of
// Windows' facilities (tests that need one skip there, saying which).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace test_support {

inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace test_support

#define QM_SKIP_UNDER_WINE(what) \
  if (test_support::under_wine()) GTEST_SKIP() << "Wine has no " what
#endif
