// The slot memory behind channel tokens (channel_table.cpp); used by the
// channel layer only.
#pragma once

#include <cstdint>

struct SSHReactor;
struct ChannelSlot;

// A zeroed slot in use for `token`, mapped; none when memory runs out.
ChannelSlot* ssh_channel_slot_take(SSHReactor* reactor, uint64_t token);
// Unmaps the token and gives the slot memory back (the caller has freed
// what the slot owned).
void ssh_channel_slot_drop(SSHReactor* reactor, ChannelSlot* slot);
// Frees the slot table and the map.
void ssh_channel_table_free(SSHReactor* reactor);
