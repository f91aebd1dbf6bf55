// One object of a type per thread: made on the thread's first use, destroyed when the thread ends.
//
// On Windows the compiler's own thread_local destructors cannot be trusted with that: with
// mingw-w64's emulated thread-local storage they may run after the storage itself was freed, so
// an object's destructor reads freed memory (a JPEG handle destroyed twice, a buffer freed twice).
// There the object lives on the heap and a fiber-local slot's callback deletes it when the thread
// ends; the thread_local that finds it is a plain pointer with nothing to destroy.
#pragma once

#include <cstdint>

namespace core {

#ifdef _WIN32
namespace detail {
// A fiber-local slot whose callback gets each thread's value when the thread ends.
std::uint32_t new_thread_slot(void (*destroy)(void*));
void set_thread_slot(std::uint32_t slot, void* value);
}  // namespace detail

template <typename T>
T& thread_object() {
  static const std::uint32_t slot = detail::new_thread_slot([](void* p) { delete static_cast<T*>(p); });
  thread_local T* object = nullptr;
  if (object == nullptr) {
    object = new T();
    detail::set_thread_slot(slot, object);
  }
  return *object;
}
#else
template <typename T>
T& thread_object() {
  thread_local T object;
  return object;
}
#endif

}  // namespace core
