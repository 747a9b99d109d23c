// Growth of slot tables.
#include "ssh/core/slot_table.h"

namespace slot_table_detail {

bool grow(void** entries, uint64_t** stack, uint64_t* capacity, size_t entry_size, uint64_t wanted, uint64_t first) {
  uint64_t new_capacity = *capacity ? *capacity : (first ? first : 1);
  while (new_capacity < wanted) {
    if (new_capacity > UINT64_MAX / 2) return false;
    new_capacity *= 2;
  }
  if (entry_size == 0 || new_capacity > SIZE_MAX / entry_size || new_capacity > SIZE_MAX / sizeof(uint64_t))
    return false;
  // The entry array may move even when the stack cannot grow afterwards; its
  // contents stay the same and the capacity is left as it was.
  void* moved = std::realloc(*entries, static_cast<size_t>(new_capacity) * entry_size);
  if (!moved) return false;
  *entries = moved;
  auto* new_stack = static_cast<uint64_t*>(std::realloc(*stack, static_cast<size_t>(new_capacity) * sizeof(uint64_t)));
  if (!new_stack) return false;
  *stack = new_stack;
  std::memset(static_cast<char*>(moved) + static_cast<size_t>(*capacity) * entry_size, 0,
              static_cast<size_t>(new_capacity - *capacity) * entry_size);
  *capacity = new_capacity;
  return true;
}

}  // namespace slot_table_detail
