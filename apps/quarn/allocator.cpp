#include "quarn/allocator.h"

#ifdef QUARN_PLATFORM_ALLOCATOR
#include <malloc.h>
#else
#include <mimalloc.h>
#endif

namespace quarn::app::allocator {

void apply_options() {
#ifndef QUARN_PLATFORM_ALLOCATOR
  mi_option_set(mi_option_os_tag, 254);
  // Called purge delay in later releases of the allocator.
  mi_option_set(mi_option_decommit_delay, 0);
#endif
  tagged = true;
}

void trim() {
#ifdef QUARN_PLATFORM_ALLOCATOR
  malloc_trim(0);
#else
  mi_collect(true);
#endif
}

}  // namespace quarn::app::allocator
