// Routes the program's C++ allocations through mimalloc. Linked into the
// executable only, so that it replaces the standard operators. (C allocations
// reach mimalloc through its own malloc.)
#include <mimalloc.h>

#include <new>

#include "quarn/allocator.h"

namespace {

inline void first_use() {
  if (!quarn::app::allocator::tagged) [[unlikely]] quarn::app::allocator::apply_options();
}

}  // namespace

void* operator new(std::size_t n) {
  first_use();
  return mi_new(n);
}
void* operator new[](std::size_t n) {
  first_use();
  return mi_new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  first_use();
  return mi_new_nothrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  first_use();
  return mi_new_nothrow(n);
}
void* operator new(std::size_t n, std::align_val_t al) {
  first_use();
  return mi_new_aligned(n, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t n, std::align_val_t al) {
  first_use();
  return mi_new_aligned(n, static_cast<std::size_t>(al));
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  first_use();
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  first_use();
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(al));
}

void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t n) noexcept { mi_free_size(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { mi_free_size(p, n); }
void operator delete(void* p, std::align_val_t al) noexcept { mi_free_aligned(p, static_cast<std::size_t>(al)); }
void operator delete[](void* p, std::align_val_t al) noexcept { mi_free_aligned(p, static_cast<std::size_t>(al)); }
void operator delete(void* p, std::size_t n, std::align_val_t al) noexcept {
  mi_free_size_aligned(p, n, static_cast<std::size_t>(al));
}
void operator delete[](void* p, std::size_t n, std::align_val_t al) noexcept {
  mi_free_size_aligned(p, n, static_cast<std::size_t>(al));
}
void operator delete(void* p, std::align_val_t al, const std::nothrow_t&) noexcept {
  mi_free_aligned(p, static_cast<std::size_t>(al));
}
void operator delete[](void* p, std::align_val_t al, const std::nothrow_t&) noexcept {
  mi_free_aligned(p, static_cast<std::size_t>(al));
}
