// Channel slot memory and the token map, and the byte buffer of channels.
//
// Tokens never come back on a reactor, but the memory of a freed slot does:
// slots are taken from a slot table (freed indices reused last-freed-first)
// and a live token finds its slot through an open-addressing map.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ssh/core/channel.h"
#include "ssh/core/channel_table.h"
#include "ssh/transport/errors.h"

namespace {

constexpr uint64_t kFirstSlots = 16;
constexpr uint64_t kFirstMapCapacity = 32;
constexpr size_t kFirstBuffer = 4096;
// A buffer this large hands its pages back to the system before it is freed.
constexpr size_t kReturnPagesFrom = 0x40000;

// Drained packet-sized blocks of relay and inbox buffers, shared by all of
// them: a connection between bursts holds none, and the next burst on any
// connection takes one without the allocator (a block per burst through the
// allocator cost many parallel downloads a third more CPU).
constexpr size_t kCachedBlocks = 32;
std::mutex cache_lock;
unsigned char* cached_blocks[kCachedBlocks];
size_t cached_count = 0;

unsigned char* take_cached_block() {
  std::lock_guard<std::mutex> guard(cache_lock);
  return cached_count > 0 ? cached_blocks[--cached_count] : nullptr;
}

bool give_cached_block(unsigned char* block) {
  std::lock_guard<std::mutex> guard(cache_lock);
  if (cached_count == kCachedBlocks) return false;
  cached_blocks[cached_count++] = block;
  return true;
}

uint64_t place_of(uint64_t token, uint64_t mask) {
  uint64_t h = (token + 1) * 0x9E3779B97F4A7C15ull;
  return (h ^ (h >> 29)) & mask;
}

// The place that holds the token, or the empty place where it would go.
uint64_t find_place(const ChannelTokenMap* map, uint64_t token) {
  uint64_t mask = map->capacity - 1;
  uint64_t i = place_of(token, mask);
  while (map->keys[i] != 0 && map->keys[i] != token + 1) i = (i + 1) & mask;
  return i;
}

bool map_grow(ChannelTokenMap* map) {
  uint64_t capacity = map->capacity ? map->capacity * 2 : kFirstMapCapacity;
  if (capacity < map->capacity || capacity > SIZE_MAX / sizeof(uint64_t)) return false;
  auto* keys = static_cast<uint64_t*>(std::calloc(capacity, sizeof(uint64_t)));
  auto* slots = static_cast<uint64_t*>(std::calloc(capacity, sizeof(uint64_t)));
  if (!keys || !slots) {
    std::free(keys);
    std::free(slots);
    return false;
  }
  ChannelTokenMap grown{keys, slots, capacity, map->count};
  for (uint64_t i = 0; i < map->capacity; ++i) {
    if (map->keys[i] == 0) continue;
    uint64_t at = find_place(&grown, map->keys[i] - 1);
    grown.keys[at] = map->keys[i];
    grown.slots[at] = map->slots[i];
  }
  std::free(map->keys);
  std::free(map->slots);
  *map = grown;
  return true;
}

bool map_insert(ChannelTokenMap* map, uint64_t token, uint64_t slot) {
  if ((map->count + 1) * 2 > map->capacity && !map_grow(map)) return false;
  uint64_t at = find_place(map, token);
  if (map->keys[at] == 0) ++map->count;
  map->keys[at] = token + 1;
  map->slots[at] = slot;
  return true;
}

// Removes with backward shifting, so that no probe chain is broken.
void map_erase(ChannelTokenMap* map, uint64_t token) {
  if (map->capacity == 0) return;
  uint64_t mask = map->capacity - 1;
  uint64_t hole = find_place(map, token);
  if (map->keys[hole] == 0) return;
  map->keys[hole] = 0;
  --map->count;
  for (uint64_t j = (hole + 1) & mask; map->keys[j] != 0; j = (j + 1) & mask) {
    uint64_t home = place_of(map->keys[j] - 1, mask);
    // The entry at j may move into the hole unless its home lies cyclically
    // in (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    map->keys[hole] = map->keys[j];
    map->slots[hole] = map->slots[j];
    map->keys[j] = 0;
    hole = j;
  }
}

}  // namespace

int ssh_channel_buffer_append(ByteBuffer* buffer, const void* bytes, size_t length) {
  if (!bytes && length > 0) return SSH_ERROR_INVAL;
  if (length == 0) return 0;
  size_t unread = buffer->end - buffer->start;
  if (length > SIZE_MAX - unread) return SSH_ERROR_INVAL;
  size_t needed = unread + length;
  // The bytes held move to the front when the room behind them is too
  // small, or once at least as many bytes were consumed before them: a
  // buffer drained a little at a time is not copied on every append, and
  // one that is never drained whole does not creep through its block,
  // touching every page of it.
  if (buffer->start != 0 && (buffer->capacity - buffer->end < length || buffer->start >= unread)) {
    if (unread > 0) std::memmove(buffer->data, buffer->data + buffer->start, unread);
    buffer->start = 0;
    buffer->end = unread;
  }
  // A first block of more than a few KiB is a packet's block from the cache
  // when there is one.
  if (!buffer->data && needed > kFirstBuffer && needed <= SSH_DRAINED_BLOCK_KEPT) {
    if (unsigned char* block = take_cached_block()) {
      buffer->data = block;
      buffer->capacity = SSH_DRAINED_BLOCK_KEPT;
    }
  }
  if (needed > buffer->capacity) {
    size_t capacity = buffer->capacity ? buffer->capacity : kFirstBuffer;
    while (capacity < needed) {
      if (capacity > SIZE_MAX / 2) {
        capacity = needed;
        break;
      }
      capacity *= 2;
    }
    auto* data = static_cast<unsigned char*>(std::realloc(buffer->data, capacity));
    if (!data) return SSH_ERROR_ALLOC;
    buffer->data = data;
    buffer->capacity = capacity;
  }
  std::memcpy(buffer->data + buffer->end, bytes, length);
  buffer->end += length;
  return 0;
}

void ssh_channel_buffer_consume(ByteBuffer* buffer, size_t n) {
  buffer->start += n;
  if (buffer->start >= buffer->end) buffer->start = buffer->end = 0;
}

void ssh_channel_buffer_free(ByteBuffer* buffer) {
  // The allocator keeps a freed block for its next requests, and the pages
  // it once used would stay part of the process for good: a relay's two
  // buffers of a few MiB each, touched as far as its traffic went, on every
  // connection that ever ran. The whole pages inside the block go back now
  // and come back zeroed when the block is used again.
  if (buffer->data && buffer->capacity >= kReturnPagesFrom) {
    auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<uintptr_t>(buffer->data) + page - 1) & ~(page - 1);
    auto last = (reinterpret_cast<uintptr_t>(buffer->data) + buffer->capacity) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  std::free(buffer->data);
  std::memset(static_cast<void*>(buffer), 0, sizeof *buffer);
}

void ssh_channel_buffer_recycle_drained(ByteBuffer* buffer) {
  if (buffer->end != buffer->start || buffer->capacity != SSH_DRAINED_BLOCK_KEPT) {
    ssh_channel_buffer_release_drained(buffer, SSH_DRAINED_BLOCK_KEPT);
    return;
  }
  if (!give_cached_block(buffer->data)) std::free(buffer->data);
  std::memset(static_cast<void*>(buffer), 0, sizeof *buffer);
}

void ssh_channel_buffer_release_drained(ByteBuffer* buffer, size_t keep) {
  // No page handback here: the allocator hands the block to the next
  // buffer that grows, usually within the same read.
  if (buffer->end != buffer->start || buffer->capacity <= keep) return;
  std::free(buffer->data);
  std::memset(static_cast<void*>(buffer), 0, sizeof *buffer);
}

ChannelSlot* ssh_channel_slot(SSHReactor* reactor, uint64_t token) {
  const ChannelTokenMap* map = &reactor->channel_map;
  if (map->count == 0) return nullptr;
  uint64_t at = find_place(map, token);
  if (map->keys[at] == 0) return nullptr;
  ChannelSlot* slot = &reactor->channel_slots.entries[map->slots[at]];
  return slot->in_use && slot->token == token ? slot : nullptr;
}

uint64_t ssh_channel_live_count(SSHReactor* reactor) { return reactor->channel_map.count; }

ChannelSlot* ssh_channel_slot_take(SSHReactor* reactor, uint64_t token) {
  uint64_t index;
  if (!slot_table_peek(&reactor->channel_slots, kFirstSlots, &index)) return nullptr;
  if (!map_insert(&reactor->channel_map, token, index)) return nullptr;
  slot_table_take(&reactor->channel_slots, kFirstSlots, &index);
  ChannelSlot* slot = &reactor->channel_slots.entries[index];
  uint64_t generation = slot_generation_next(slot->generation);
  std::memset(static_cast<void*>(slot), 0, sizeof *slot);
  slot->generation = generation;
  slot->token = token;
  slot->in_use = 1;
  return slot;
}

void ssh_channel_slot_drop(SSHReactor* reactor, ChannelSlot* slot) {
  uint64_t index = static_cast<uint64_t>(slot - reactor->channel_slots.entries);
  map_erase(&reactor->channel_map, slot->token);
  uint64_t generation = slot->generation;
  std::memset(static_cast<void*>(slot), 0, sizeof *slot);
  slot->generation = generation;
  slot_table_release(&reactor->channel_slots, index);
}

void ssh_channel_table_free(SSHReactor* reactor) {
  slot_table_free(&reactor->channel_slots);
  std::free(reactor->channel_map.keys);
  std::free(reactor->channel_map.slots);
  std::memset(static_cast<void*>(&reactor->channel_map), 0, sizeof reactor->channel_map);
}
