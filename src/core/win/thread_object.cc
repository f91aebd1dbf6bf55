#include "core/thread_object.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace core::detail {

std::uint32_t new_thread_slot(void (*destroy)(void*)) {
  // One calling convention on x64: the plain function is the callback the system calls.
  const DWORD slot = ::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
  if (slot == FLS_OUT_OF_INDEXES) {
    std::fputs("no fiber-local slot is left\n", stderr);
    std::abort();
  }
  return slot;
}

void set_thread_slot(std::uint32_t slot, void* value) { ::FlsSetValue(slot, value); }

}  // namespace core::detail
