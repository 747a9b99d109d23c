// Slot tables: objects that other queues name by (index, generation).
//
// A table is an array of entries, the number of entries ever taken, its
// capacity, and a stack of freed indices with the same capacity. Taking an
// entry reuses the index freed last; when none is free the next never-used
// index is taken, growing the array and the stack together (from the table's
// first capacity, doubling). New entries are zero-filled. A slot's generation
// is increased each time the slot is taken (by 2 when adding 1 would give 0,
// so it is never 0) and kept when it is freed: a handle whose generation no
// longer matches its slot is stale and simply not found.
//
// The helpers work on any entry type; they do not touch an entry's fields
// except by zero-filling newly grown space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The next generation after `generation`, never 0.
inline uint64_t slot_generation_next(uint64_t generation) {
  uint64_t next = generation + 1;
  return next == 0 ? next + 1 : next;
}

template <typename Entry>
struct SlotTable {
  Entry* entries;
  uint64_t taken;  // entries ever taken (the high-water mark)
  uint64_t capacity;
  uint64_t* free_stack;  // freed indices, same capacity as entries
  uint64_t free_depth;
};

namespace slot_table_detail {

// Grows entries and stack to cover `wanted`, from `first` doubling. False,
// leaving everything unchanged, when the count or the byte size cannot be
// represented or an allocation fails.
bool grow(void** entries, uint64_t** stack, uint64_t* capacity, size_t entry_size, uint64_t wanted, uint64_t first);

}  // namespace slot_table_detail

// Makes room for at least `wanted` entries.
template <typename Entry>
bool slot_table_reserve(SlotTable<Entry>* table, uint64_t wanted, uint64_t first_capacity) {
  if (wanted <= table->capacity) return true;
  void* entries = table->entries;
  if (!slot_table_detail::grow(&entries, &table->free_stack, &table->capacity, sizeof(Entry), wanted, first_capacity))
    return false;
  table->entries = static_cast<Entry*>(entries);
  return true;
}

// The index the next take would return, growing the table when needed but
// not taking it. False when the table cannot grow.
template <typename Entry>
bool slot_table_peek(SlotTable<Entry>* table, uint64_t first_capacity, uint64_t* index) {
  if (table->free_depth > 0) {
    *index = table->free_stack[table->free_depth - 1];
    return true;
  }
  if (table->taken == UINT64_MAX || !slot_table_reserve(table, table->taken + 1, first_capacity)) return false;
  *index = table->taken;
  return true;
}

// Takes an index: the one freed last, else the next never-used one. The
// caller increases the entry's generation and fills it.
template <typename Entry>
bool slot_table_take(SlotTable<Entry>* table, uint64_t first_capacity, uint64_t* index) {
  if (!slot_table_peek(table, first_capacity, index)) return false;
  if (table->free_depth > 0)
    --table->free_depth;
  else
    ++table->taken;
  return true;
}

// Puts a freed index back on the stack (the caller has cleared the entry).
template <typename Entry>
void slot_table_release(SlotTable<Entry>* table, uint64_t index) {
  table->free_stack[table->free_depth++] = index;
}

// Frees the array and the stack; the table is empty afterwards.
template <typename Entry>
void slot_table_free(SlotTable<Entry>* table) {
  std::free(table->entries);
  std::free(table->free_stack);
  std::memset(static_cast<void*>(table), 0, sizeof *table);
}
