#include "core/unique_fd.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

namespace core {

void close_descriptor(int fd) { ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd))); }

}  // namespace core
