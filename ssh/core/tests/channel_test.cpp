// The channel layer against a scripted peer that sees every packet in
// clear: token numbering and slot reuse, exec and data within the server's
// window, closing, malformed or excessive server messages, open time-outs
// and the validation keepalive.
#include "ssh/core/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ssh/core/tests/channel_wire.h"
#include "ssh/core/tests/command_probe.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/wire.h"

namespace {

using ivrel::core_test::CommandProbe;
using ivrel::core_test::sshstr;
using ivrel::core_test::u32;
using ivrel::core_test::wait_for;
using ivrel::core_test::WireReactor;
using namespace std::chrono_literals;

// The server's answer to our open: our token cut to the 32 bits the wire carries, the server's own
// channel number, then its window and largest packet. The defaults, 2 MiB and 32 KiB, equal what
// our own open announces.
std::string confirm(uint64_t token, uint32_t sender, uint32_t window = 0x200000, uint32_t max_packet = 0x8000) {
  return "\x5b" + u32(static_cast<uint32_t>(token)) + u32(sender) + u32(window) + u32(max_packet);
}
// The message number and the recipient's channel number, with which the channel messages here
// begin. EOF (0x60) and CLOSE (0x61) are complete with just these two fields; the others append
// theirs.
std::string on_channel(char type, uint64_t token) { return std::string(1, type) + u32(static_cast<uint32_t>(token)); }
// Serves both directions: tests pass our token for data from the server, and 100 + token for data
// expected from us, because opened_session gives the server's side that number.
std::string data(uint64_t token, const std::string& bytes) { return on_channel('\x5e', token) + sshstr(bytes); }

// Message numbers of a list of payloads.
std::vector<int> numbers(const std::vector<std::string>& payloads) {
  // The cast keeps numbers above 127 from turning negative; "\x5e..." becomes 94.
  std::vector<int> out;
  for (const std::string& p : payloads) out.push_back(static_cast<unsigned char>(p[0]));
  return out;
}

// Runs the exec request on an opened channel for a recorded command.
int exec(WireReactor& wire, uint64_t token, const std::string& command, const std::string& input, bool eof) {
  // The reactor holds the execution pointer after this function has returned, so the probes are
  // kept until the process ends. A deque of unique_ptr also keeps their addresses fixed as more
  // are added. A refused exec leaves its probe here too.
  static std::deque<std::unique_ptr<CommandProbe>> probes;
  probes.push_back(std::make_unique<CommandProbe>(command, input, eof));
  CommandExecution* execution = probes.back()->execution();
  // Filled in before the execution is handed over on the queue, since the channel may use it from
  // then on.
  execution->reactor = wire.reactor();
  int result = 0;
  wire.on_queue([&] {
    result =
        ssh_channel_exec_command(wire.reactor(), token, command.data(), command.size(),
                                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), eof, execution);
  });
  return result;
}

// Closes both ways: the server's EOF and CLOSE after ours.
void close_both(WireReactor& wire, uint64_t token) {
  // The pump between the two steps sends our CLOSE before the server's arrives. Once both have
  // passed the slot is freed, which callers rely on when they open the next channel straight
  // after.
  wire.on_queue([&] { ssh_channel_close(wire.reactor(), token, false); });
  wire.pump();
  wire.receive(on_channel('\x61', token));
}

// A channel's byte buffer against a plain string: appends of every size
// after partial reads keep the bytes in order, and a buffer whose capacity
// holds what is asked never grows (the held bytes move to the front only
// when the room behind them is too small).
TEST(ChannelBuffer, AppendsAfterPartialReadsKeepOrderAndSize) {
  // A zeroed buffer is a valid empty one: no block, no capacity.
  ByteBuffer buffer{};
  std::string model;
  std::mt19937 random(7);
  std::vector<unsigned char> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(random());
  size_t capacity_seen = 0;
  for (int step = 0; step < 2000; ++step) {
    // Each seventh step may append up to 69,999 bytes, the others up to 4,999; a length of 0 is
    // possible too.
    size_t length = random() % (step % 7 == 0 ? 70000 : 5000);
    // Keeps from + length within the 70,000 bytes. The + 1 admits the last possible start: a
    // length of 69,999 leaves starts 0 and 1.
    size_t from = random() % (bytes.size() - length + 1);
    size_t capacity_before = buffer.capacity;
    ASSERT_EQ(ssh_channel_buffer_append(&buffer, bytes.data() + from, length), 0);
    model.append(reinterpret_cast<const char*>(bytes.data()) + from, length);
    // The model already includes the new bytes, so this compares everything held with the old
    // capacity. With 3000 bytes held and 4000 added, a capacity of 8192 must do, even if earlier
    // reads left the held bytes near the end of the block.
    if (model.size() <= capacity_before) ASSERT_EQ(buffer.capacity, capacity_before) << "step " << step;
    // The + 1 lets a step take everything, so the buffer also runs completely empty now and then.
    size_t take = random() % (model.size() + 1);
    ASSERT_EQ(ssh_channel_buffer_size(&buffer), model.size());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer.data) + buffer.start, take), model.substr(0, take));
    ssh_channel_buffer_consume(&buffer, take);
    model.erase(0, take);
    capacity_seen = std::max(capacity_seen, buffer.capacity);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data) + buffer.start, ssh_channel_buffer_size(&buffer)),
            model);
  // 4 << 17 is 524,288 bytes. Many megabytes pass through in 2000 steps, so space already read has
  // to be used again to stay under this.
  EXPECT_LE(capacity_seen, size_t{4} << 17);
  ssh_channel_buffer_free(&buffer);
}

// Drained relay and inbox buffers: a packet's block is handed on to the
// next buffer that takes a packet (the bytes it is given are its own, in
// order), a smaller block stays with its buffer, a larger one goes back.
TEST(ChannelBuffer, DrainedPacketBlocksAreHandedOn) {
  std::vector<unsigned char> packet(SSH_DRAINED_BLOCK_KEPT);
  // The pattern repeats only after 256 bytes, so a copy that starts 100 bytes in differs from what
  // the block held before: its first byte is 700 mod 256 = 188, where the block began with 0.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i * 7);
  ByteBuffer first{}, next{}, small{}, large{};
  ASSERT_EQ(ssh_channel_buffer_append(&first, packet.data(), packet.size()), 0);
  // Exactly the largest size that is still handed on; the large buffer below goes one byte past
  // it.
  ASSERT_EQ(first.capacity, SSH_DRAINED_BLOCK_KEPT);
  unsigned char* block = first.data;
  ssh_channel_buffer_recycle_drained(&first);  // holds bytes: nothing happens
  EXPECT_EQ(first.data, block);
  ssh_channel_buffer_consume(&first, packet.size());
  ssh_channel_buffer_recycle_drained(&first);
  // The block now belongs to the cache. Had the buffer kept its pointer, two buffers would share
  // the block after the next append.
  EXPECT_EQ(first.data, nullptr);
  EXPECT_EQ(first.capacity, 0u);
  // A few KiB more than a first block: the allocator would give a block of
  // 8 KiB (often the one just freed), the cache the packet's block.
  ASSERT_EQ(ssh_channel_buffer_append(&next, packet.data() + 100, 5000), 0);
  EXPECT_EQ(next.data, block);
  EXPECT_EQ(next.capacity, SSH_DRAINED_BLOCK_KEPT);
  // The new bytes start at the front of the block, with nothing of the earlier packet before them.
  EXPECT_EQ(std::vector<unsigned char>(next.data, next.data + next.end),
            std::vector<unsigned char>(packet.begin() + 100, packet.begin() + 5100));

  ASSERT_EQ(ssh_channel_buffer_append(&small, packet.data(), 100), 0);
  ssh_channel_buffer_consume(&small, 100);
  unsigned char* small_block = small.data;
  ssh_channel_buffer_recycle_drained(&small);
  EXPECT_EQ(small.data, small_block);
  ASSERT_EQ(ssh_channel_buffer_append(&large, packet.data(), packet.size()), 0);
  // One byte more than the kept size makes the buffer grow, so once drained its block is too large
  // to be handed on.
  ASSERT_EQ(ssh_channel_buffer_append(&large, packet.data(), 1), 0);
  ssh_channel_buffer_consume(&large, packet.size() + 1);
  ssh_channel_buffer_recycle_drained(&large);
  EXPECT_EQ(large.data, nullptr);
  // first and large no longer have a block at this point, so freeing has to accept a null pointer.
  for (ByteBuffer* buffer : {&first, &next, &small, &large}) ssh_channel_buffer_free(buffer);
}

TEST(ChannelSlots, TokensStayUniqueOnTheWireWhileSlotMemoryIsReused) {
  WireReactor wire;
  for (uint32_t i = 0; i < 40; ++i) {
    uint64_t token = 0;
    ASSERT_EQ(wire.open_session(&token), 0);
    // Tokens count up from 0 and are not given out again, although the slot behind them is the
    // same one each time.
    ASSERT_EQ(token, i);
    wire.pump();
    std::vector<std::string> sent = wire.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "\x5a" + sshstr("session") + u32(i) + u32(0x200000) + u32(0x8000));
    // The server uses number 7 for every channel here; that is harmless, because incoming messages
    // are matched by our token.
    wire.receive(confirm(token, 7));
    close_both(wire, token);
    // A lone CLOSE: the close was asked for without an EOF, and the server's CLOSE draws no
    // further answer from us.
    EXPECT_EQ(numbers(wire.sent()), std::vector<int>{97});
  }
  wire.on_queue([&] {
    EXPECT_EQ(ssh_channel_live_count(wire.reactor()), 0u);
    EXPECT_EQ(wire.reactor()->channel_slots.taken, 1u);  // one slot served all forty
    EXPECT_EQ(wire.reactor()->channels_created, 40u);
    EXPECT_EQ(wire.reactor()->channels_freed, 40u);
    // The last token was freed as well, so looking it up finds nothing even though its memory is
    // still there for reuse.
    EXPECT_EQ(ssh_channel_slot(wire.reactor(), 39), nullptr);
  });
  EXPECT_FALSE(wire.failed());
}

TEST(ChannelSlots, LiveTokensFindTheirSlotsAsOthersAreFreed) {
  WireReactor wire;
  std::vector<uint64_t> live;
  for (int i = 0; i < 48; ++i) live.push_back(wire.opened_session());
  std::mt19937 random(7);
  std::vector<uint64_t> order = live;
  // Closing in shuffled order frees slots in the middle as well as at the ends, so a token's
  // position can't be guessed from its value.
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i = 0; i < order.size(); ++i) {
    // Leaves 16 of the 48 first channels open (0, 3, ... 45 in shuffled order). The other 32 are
    // closed and replaced one by one, so 48 are live again after each step.
    if (i % 3 == 0) continue;
    close_both(wire, order[i]);
    live.erase(std::find(live.begin(), live.end(), order[i]));
    // Reused memory serves a fresh token.
    live.push_back(wire.opened_session());
  }
  wire.on_queue([&] {
    EXPECT_EQ(ssh_channel_live_count(wire.reactor()), live.size());
    for (uint64_t token : live) {
      ChannelSlot* slot = ssh_channel_slot(wire.reactor(), token);
      ASSERT_NE(slot, nullptr) << token;
      EXPECT_EQ(slot->token, token);
      // Besides the token, the contents have to be the right ones: opened_session confirms a
      // channel with 100 + token as the server's number.
      EXPECT_EQ(slot->remote_id, 100 + token);
    }
    // There were never more than 48 channels at once, so a 49th slot would mean that a freed one
    // was passed over.
    EXPECT_LE(wire.reactor()->channel_slots.taken, 48u);
  });
  EXPECT_FALSE(wire.failed());
}

TEST(ChannelExec, QueuesRequestInputAndEofInOrder) {
  struct Case {
    const char* what;
    std::string input;
    bool eof;
    std::vector<int> packets;
  } cases[] = {
      {"input and EOF", "hello", true, {98, 94, 96}},
      {"EOF without input", "", true, {98, 96}},
      {"neither", "", false, {98}},
      {"input without EOF", "hello", false, {98, 94}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireReactor wire;
    uint64_t token = wire.opened_session();
    ASSERT_EQ(exec(wire, token, "cat", c.input, c.eof), 0);
    // The refused call must also leave nothing in the queue: the packets compared below are those
    // of the first exec alone.
    EXPECT_EQ(exec(wire, token, "cat", "", false), SSH_ERROR_BAD_USE);  // one exec per channel
    wire.pump();
    std::vector<std::string> sent = wire.sent();
    EXPECT_EQ(numbers(sent), c.packets);
    ASSERT_FALSE(sent.empty());
    // The zero byte is the want-reply flag: no answer to the exec request is asked for. It is
    // built as a string of length 1 because a "\0" literal would end up empty.
    EXPECT_EQ(sent[0],
              "\x62" + u32(100 + static_cast<uint32_t>(token)) + sshstr("exec") + std::string(1, '\0') + sshstr("cat"));
    if (!c.input.empty()) {
      EXPECT_EQ(sent[1], data(100 + token, c.input));
    }
  }
}

TEST(ChannelExec, RefusesBadArgumentsAndChannelsInTheWrongState) {
  WireReactor wire;
  uint64_t opening = 0;
  ASSERT_EQ(wire.open_session(&opening), 0);
  // Nothing has been pumped or confirmed, so the channel exists but is still opening. That is
  // misuse, whereas a token that was never given out, 999 below, is an invalid argument.
  EXPECT_EQ(exec(wire, opening, "cat", "", false), SSH_ERROR_BAD_USE);
  EXPECT_EQ(exec(wire, 999, "cat", "", false), SSH_ERROR_INVAL);
  wire.on_queue([&] {
    // A null command with a nonzero length is refused before the state of the channel matters; the
    // same opening channel gave a different error above.
    EXPECT_EQ(ssh_channel_exec(wire.reactor(), opening, nullptr, 3, nullptr, 0, false), SSH_ERROR_INVAL);
    uint64_t token;
    ChannelOpenRecord record{};
    // One past the longest time-out accepted.
    EXPECT_EQ(ssh_channel_open_session(wire.reactor(), &token, SSH_MAX_TIMEOUT_MS + 1, record), SSH_ERROR_INVAL);
  });
}

TEST(ChannelData, StaysWithinTheServersWindowAndPacketSize) {
  WireReactor wire;
  // A window of 100 bytes and packets of at most 40 turn the 150 bytes of input into 40 + 40 + 20,
  // with 50 left over. The window adjustment of 1000 below then releases 40 + 10, and the EOF
  // follows only after the last byte.
  uint64_t token = wire.opened_session(100, 40);
  std::string input(150, 'x');
  // Neighbouring pieces differ in content, so one sent twice or out of order fails the comparison.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(exec(wire, token, "cat", input, true), 0);
  EXPECT_TRUE(wire.pump());
  std::vector<std::string> sent = wire.sent();
  ASSERT_EQ(numbers(sent), (std::vector<int>{98, 94, 94, 94}));
  EXPECT_EQ(sent[1], data(100 + token, input.substr(0, 40)));
  EXPECT_EQ(sent[3], data(100 + token, input.substr(80, 20)));
  // The window is used up: the channel waits without a queued DATA.
  EXPECT_TRUE(wire.op_types().empty());
  wire.on_queue([&] { EXPECT_EQ(ssh_channel_pending_output(wire.reactor(), token), 50u); });
  // Message 0x5d adds to the window; its arrival alone has to queue the waiting data again, since
  // nothing else asks for it here.
  wire.receive(on_channel('\x5d', token) + u32(1000));
  wire.pump();
  sent = wire.sent();
  ASSERT_EQ(numbers(sent), (std::vector<int>{94, 94, 96}));
  EXPECT_EQ(sent[0], data(100 + token, input.substr(100, 40)));
  EXPECT_EQ(sent[1], data(100 + token, input.substr(140)));
  // Queuing twice leaves one DATA operation.
  wire.on_queue([&] {
    ChannelSlot* slot = ssh_channel_slot(wire.reactor(), token);
    // The EOF has already gone out above, so its flag is cleared by hand to make the channel one
    // that may still send.
    slot->sent_eof = 0;
    ssh_channel_buffer_append(&slot->outgoing, "z", 1);
    ssh_channel_queue_data(wire.reactor(), token);
    ssh_channel_queue_data(wire.reactor(), token);
  });
  EXPECT_EQ(wire.op_types(), std::vector<uint32_t>{CHANNEL_OP_DATA});
}

TEST(ChannelClose, SendsEofOnlyWhenNothingUnsentIsDropped) {
  // An EOF tells the server that the input was complete. With input still unsent that would be
  // false, so the channel sends CLOSE (97) even where an EOF was asked for. With nothing unsent
  // the EOF (96) goes out alone, and the CLOSE is left for later.
  struct Case {
    const char* what;
    std::string input;
    bool send_eof;
    int expected;
  } cases[] = {
      {"unsent input with EOF asked", "unsent", true, 97},
      {"nothing unsent with EOF asked", "", true, 96},
      {"unsent input without EOF", "unsent", false, 97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireReactor wire;
    uint64_t token = wire.opened_session(0);  // no window: input stays unsent
    // Exec is told not to send an EOF, so one seen below can only come from the close.
    ASSERT_EQ(exec(wire, token, "cat", c.input, false), 0);
    wire.pump();
    EXPECT_EQ(numbers(wire.sent()), std::vector<int>{98});
    wire.on_queue([&] { ssh_channel_close(wire.reactor(), token, c.send_eof); });
    wire.pump();
    EXPECT_EQ(numbers(wire.sent()), std::vector<int>{c.expected});
    EXPECT_FALSE(wire.failed());
  }
}

TEST(ChannelClose, ServerCloseFirstFreesTheSlotOnlyAfterOurClose) {
  WireReactor wire;
  uint64_t token = wire.opened_session();
  wire.receive(on_channel('\x60', token));
  wire.receive(on_channel('\x61', token));
  // The server has closed, but our CLOSE is still waiting in the queue and needs the slot for the
  // server's channel number. Freeing it now would leave the server without an answer.
  wire.on_queue([&] { EXPECT_NE(ssh_channel_slot(wire.reactor(), token), nullptr); });
  wire.pump();
  EXPECT_EQ(numbers(wire.sent()), std::vector<int>{97});
  wire.on_queue([&] { EXPECT_EQ(ssh_channel_slot(wire.reactor(), token), nullptr); });
  // EOF after ours queues exactly one CLOSE.
  uint64_t second = wire.opened_session();
  wire.on_queue([&] { ssh_channel_send_eof(wire.reactor(), ssh_channel_slot(wire.reactor(), second), second); });
  wire.pump();
  // The first EOF finds both directions finished and queues the CLOSE; the second arrives before
  // it has been sent and must not queue another.
  wire.receive(on_channel('\x60', second));
  wire.receive(on_channel('\x60', second));
  wire.pump();
  EXPECT_EQ(numbers(wire.sent()), (std::vector<int>{96, 97}));
}

TEST(ChannelInbound, DataBeyondTheWindowOrPacketSizeFailsTheConnection) {
  {
    SCOPED_TRACE("larger than the maximum packet");
    WireReactor wire;
    uint64_t token = wire.opened_session();
    // 0x8001 is 32,769 bytes, one more than the 32 KiB our open announced, while the window still
    // has plenty of room.
    wire.receive(data(token, std::string(0x8001, 'x')));
    EXPECT_TRUE(wire.failed());
  }
  {
    SCOPED_TRACE("beyond the window");
    WireReactor wire;
    uint64_t token = wire.opened_session();
    // 64 packets of 32,768 bytes make 2,097,152, the whole window to the byte. No command was
    // started, so nothing reads them and the window is not topped up.
    for (int i = 0; i < 64; ++i) wire.receive(data(token, std::string(0x8000, 'x')));
    EXPECT_FALSE(wire.failed());  // exactly the window, kept until a reader comes
    wire.on_queue(
        [&] { EXPECT_EQ(ssh_channel_buffer_size(&ssh_channel_slot(wire.reactor(), token)->inbound), 0x200000u); });
    // A single byte is enough now that the window is used up.
    wire.receive(data(token, "x"));
    EXPECT_TRUE(wire.failed());
  }
}

TEST(ChannelInbound, ServerInitiatedRequestsAreRefused) {
  WireReactor wire;
  uint64_t token = wire.opened_session();
  ASSERT_EQ(exec(wire, token, "true", "", false), 0);
  wire.pump();
  // Takes the exec request off the record, so that the list below holds only what the server's
  // messages caused.
  wire.sent();
  // The last byte says whether the server wants a reply. This request gets none; the next differs
  // only in that byte and gets the refusal 0x52.
  wire.receive("\x50" + sshstr("something@example.com") + std::string(1, '\0'));
  wire.receive("\x50" + sshstr("something@example.com") + std::string(1, '\1'));
  wire.receive("\x5a" + sshstr("x11") + u32(9) + u32(1000) + u32(1000));
  // The exit status is a request that asks for a reply here: it is refused with 0x64, yet it still
  // leads to our EOF. The unknown request after it wants no reply and gets none, so five messages
  // cause four packets.
  wire.receive(on_channel('\x62', token) + sshstr("exit-status") + std::string(1, '\1') + u32(3));
  wire.receive(on_channel('\x62', token) + sshstr("keepalive@example.com") + std::string(1, '\0'));
  wire.pump();
  std::vector<std::string> sent = wire.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "\x52");
  // The refusal goes to 9, the number the server gave its channel. Reason 3 stands for an unknown
  // channel type, and the two zero lengths are an empty description and language tag.
  EXPECT_EQ(sent[1], "\x5c" + u32(9) + u32(3) + u32(0) + u32(0));
  EXPECT_EQ(sent[2], "\x64" + u32(100 + static_cast<uint32_t>(token)));
  EXPECT_EQ(sent[3], "\x60" + u32(100 + static_cast<uint32_t>(token)));  // our EOF after the exit status
  EXPECT_FALSE(wire.failed());
}

TEST(ChannelOpen, ShortOpenFailureStillEndsTheOpen) {
  WireReactor wire;
  uint64_t token = 0;
  ASSERT_EQ(wire.open_session(&token), 0);
  wire.pump();
  // The message stops after the channel number, without reason or texts. That number is enough to
  // find the open, so the requester gets its result and the connection goes on.
  EXPECT_EQ(wire.receive(on_channel('\x5c', token)), 0);
  std::vector<WireReactor::OpenCall> calls = wire.open_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, CHANNEL_OPEN_REJECTED);
  wire.on_queue([&] { EXPECT_EQ(ssh_channel_live_count(wire.reactor()), 0u); });
  // Without even a channel number the message is malformed.
  EXPECT_EQ(wire.receive("\x5c\0\0"), SSH_ERROR_PROTO);
}

TEST(ChannelOpen, LateAnswersAfterATimeOutReachTheRequesterOnlyOnce) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "late confirmation" : "late failure");
    WireReactor wire;
    uint64_t token = 0;
    // The request is sent but not answered within 50 ms. The slot has to outlive the time-out,
    // because the server may still open the channel and its answer must find something to belong
    // to.
    ASSERT_EQ(wire.open_session(&token, 50), 0);
    wire.pump();
    wire.sent();
    ASSERT_TRUE(wait_for([&] { return !wire.open_calls().empty(); }));
    EXPECT_EQ(wire.open_calls()[0].result, CHANNEL_OPEN_TIMED_OUT);
    if (confirmed) {
      // The server now has an open channel that nobody wants, so it is closed at once, and the
      // slot goes when the server's CLOSE arrives. A late failure leaves nothing open on the
      // server and frees the slot directly.
      wire.receive(confirm(token, 5));
      wire.pump();
      EXPECT_EQ(numbers(wire.sent()), std::vector<int>{97});  // closed at once
      wire.receive(on_channel('\x61', token));
    } else {
      wire.receive(on_channel('\x5c', token) + u32(2) + sshstr("") + sshstr(""));
    }
    wire.on_queue([&] { EXPECT_EQ(ssh_channel_live_count(wire.reactor()), 0u); });
    EXPECT_FALSE(wire.failed());
    EXPECT_TRUE(wire.harness().teardown());
    // The teardown reports only opens that have had no result yet, and this one was told of its
    // time-out.
    EXPECT_EQ(wire.open_calls().size(), 1u);
  }
}

TEST(ChannelOpen, TeardownAnswersWaitingOpensButNotTimedOutOnes) {
  WireReactor wire;
  uint64_t waiting = 0, timed_out = 0;
  // This open has had its answer before the second one is made, so the call list holds the
  // time-out first and the teardown's result second.
  ASSERT_EQ(wire.open_session(&timed_out, 20), 0);
  ASSERT_TRUE(wait_for([&] { return !wire.open_calls().empty(); }));
  ASSERT_EQ(wire.open_session(&waiting), 0);
  uint64_t created = 0, freed = 0;
  wire.on_queue([&] { ssh_reactor_teardown_stats(wire.reactor(), &created, &freed); });
  EXPECT_EQ(created, 2u);
  // The timed-out open still held its slot, so the teardown frees two channels although it reports
  // only one.
  EXPECT_EQ(freed, 2u);
  std::vector<WireReactor::OpenCall> calls = wire.open_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].token, waiting);
  EXPECT_EQ(calls[1].result, CHANNEL_OPEN_TORN_DOWN);
}

// ------------------------------------------------------------ validation

void backdate(WireReactor& wire, uint64_t seconds) {
  wire.on_queue([&] { wire.reactor()->last_activity = ssh_reactor_now() - seconds * 1000000000ull; });
}

// A channel that has carried data, with more queued after a silence of
// more than a minute.
uint64_t busy_after_silence(WireReactor& wire) {
  uint64_t token = wire.opened_session();
  // Sent before the clock is set back, so that the channel has already carried data when the
  // silence begins. That is what lets "more" go out without waiting for the keepalive's reply.
  EXPECT_EQ(exec(wire, token, "cat", "first", false), 0);
  wire.pump();
  wire.sent();
  backdate(wire, 61);
  wire.on_queue([&] {
    ssh_channel_buffer_append(&ssh_channel_slot(wire.reactor(), token)->outgoing, "more", 4);
    ssh_channel_queue_data(wire.reactor(), token);
  });
  return token;
}

// Built with an explicit size because the packet contains zero bytes, at which a plain C string
// would end.
const std::string kKeepalive(reinterpret_cast<const char*>(SSH_KEEPALIVE_PACKET), sizeof SSH_KEEPALIVE_PACKET);

TEST(Validation, AfterASilenceNewWorkWaitsForTheKeepalivesReply) {
  WireReactor wire;
  uint64_t busy = busy_after_silence(wire);
  uint64_t token = 0;
  ASSERT_EQ(wire.open_session(&token), 0);
  // A reply the server is waiting for is not new work, so it has to pass the held open.
  wire.on_queue([&] { ssh_channel_reply_failure(wire.reactor(), static_cast<uint32_t>(busy)); });
  EXPECT_TRUE(wire.pump());
  std::vector<std::string> sent = wire.sent();
  // The keepalive first; data of a channel that already carried data and the
  // reply go on; the new open waits.
  ASSERT_EQ(numbers(sent), (std::vector<int>{80, 94, 100}));
  EXPECT_EQ(sent[0], kKeepalive);
  // The open stays in the queue rather than being dropped; the answer received below releases it.
  EXPECT_EQ(wire.op_types(), std::vector<uint32_t>{CHANNEL_OP_OPEN});
  wire.receive("\x52");  // a refusal is an answer too
  wire.pump();
  EXPECT_EQ(numbers(wire.sent()), std::vector<int>{90});
  wire.on_queue([&] { EXPECT_FALSE(wire.reactor()->validation_pending); });
  EXPECT_FALSE(wire.failed());
}

// Keys that are only old wait for a validation under way: after a silence
// the keepalive goes out under them, and the key re-exchange starts once it
// is answered, ahead of the new work.
TEST(Validation, OldKeysLetTheKeepaliveGoFirst) {
  WireReactor wire;
  backdate(wire, 61);
  wire.on_queue([&] {
    wire.reactor()->phase = REACTOR_PHASE_CONNECTED;
    // One nanosecond makes the keys due at once, so old keys and the long silence both ask for
    // attention on the first pump.
    wire.reactor()->rekey_interval_ns = 1;
  });
  uint64_t token = 0;
  ASSERT_EQ(wire.open_session(&token), 0);
  wire.pump();
  EXPECT_EQ(numbers(wire.sent()), std::vector<int>{80});
  wire.on_queue([&] { EXPECT_FALSE(wire.reactor()->kex_in_progress); });
  wire.receive("\x52");
  EXPECT_FALSE(wire.pump());
  EXPECT_TRUE(wire.sent().empty());
  wire.on_queue([&] { EXPECT_TRUE(wire.reactor()->kex_in_progress); });
  // The open is held a second time, now by the key exchange that the answer made room for.
  EXPECT_EQ(wire.op_types(), std::vector<uint32_t>{CHANNEL_OP_OPEN});
  EXPECT_FALSE(wire.failed());
}

TEST(Validation, SilentServerFailsTheConnectionWithATimeOut) {
  WireReactor wire;
  backdate(wire, 61);
  uint64_t token = 0;
  ASSERT_EQ(wire.open_session(&token), 0);
  auto start = std::chrono::steady_clock::now();
  wire.pump();
  EXPECT_EQ(numbers(wire.sent()), std::vector<int>{80});
  // Nothing is received here, so only the keepalive's own timer can fail the connection. The ten
  // seconds are an upper limit on a period of about five.
  ASSERT_TRUE(wait_for([&] { return wire.failed(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  std::vector<WireReactor::OpenCall> calls;
  // Failing the connection does not end the open; the teardown does, and its result is the only
  // one the requester sees.
  EXPECT_TRUE(wire.harness().teardown());
  calls = wire.open_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, CHANNEL_OPEN_TORN_DOWN);
}

TEST(Validation, ServerThatKeepsSendingIsNotDeclaredDead) {
  WireReactor wire;
  busy_after_silence(wire);
  wire.pump();
  EXPECT_EQ(numbers(wire.sent()), (std::vector<int>{80, 94}));
  // The reply is late (the server is busy with what we sent before the
  // keepalive), but the server is heard from all along.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(1s);
    // Only the time of the last activity moves, as if other packets had come in. The keepalive
    // itself stays unanswered until the 0x51 below.
    wire.on_queue([&] { wire.reactor()->last_activity = ssh_reactor_now(); });
    ASSERT_FALSE(wire.failed()) << i;
  }
  wire.receive("\x51");
  wire.on_queue([&] {
    EXPECT_FALSE(wire.reactor()->validation_pending);
    EXPECT_FALSE(wire.reactor()->keepalive_outstanding);
  });
  EXPECT_FALSE(wire.failed());
}

TEST(Validation, ExplicitRequestsCoalesce) {
  WireReactor wire;
  wire.on_queue([&] {
    // A time-out of 0 is refused, and without starting a validation: the next call succeeds as the
    // first one.
    EXPECT_EQ(ssh_reactor_validate(wire.reactor(), "probe", 5, 0), SSH_ERROR_INVAL);
    EXPECT_EQ(ssh_reactor_validate(wire.reactor(), "probe", 5, 1000), 0);
    // Joins the validation already under way: it succeeds too, yet only one keepalive is sent for
    // both.
    EXPECT_EQ(ssh_reactor_validate(wire.reactor(), "again", 5, 1000), 0);
  });
  wire.pump();
  EXPECT_EQ(wire.sent(), std::vector<std::string>{kKeepalive});
  wire.receive("\x51");
  EXPECT_FALSE(wire.failed());
}

}  // namespace
