// The wire reader and writer, strict base64, the last error and the
// default socket operations.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ssh/transport/base64.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/tests/test_util.h"

using namespace ivrel::ssh_test;

namespace {

TEST(WireReader, StringBoundsAndPositions) {
  // Length 0xFFFFFFFF in a 10-byte message: refused, position past the length.
  Bytes huge = from_hex("ffffffff 000102030405");
  WireReader r = ssh_buf_reader(huge.data(), huge.size());
  unsigned char* p = nullptr;
  size_t n = 77;
  // The failed read uses up the four length bytes but leaves both outputs alone: n keeps its
  // marker 77 and p stays null.
  EXPECT_EQ(ssh_buf_read_string(&r, &p, &n), -1);
  EXPECT_EQ(r.position - r.start, 4);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(p, nullptr);

  // Exactly four bytes holding length 0: an empty string and the end.
  Bytes empty = from_hex("00000000");
  r = ssh_buf_reader(empty.data(), empty.size());
  ASSERT_EQ(ssh_buf_read_string(&r, &p, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ssh_buf_reader_at_end(&r));

  // A position moved outside the message counts as exhausted.
  Bytes four = from_hex("00000001");
  r = ssh_buf_reader(four.data(), four.size());
  // Four bytes of length minus an offset of nine would wrap to a huge unsigned number, so a plain
  // subtraction would report plenty of room. Even a request for zero bytes has to fail here.
  r.position = r.start + 9;
  uint32_t v;
  EXPECT_FALSE(ssh_buf_reader_has(&r, 0));
  EXPECT_EQ(ssh_buf_read_u32(&r, &v), -1);
  // A null reader is reported as an ordinary read failure.
  EXPECT_EQ(ssh_buf_read_string(nullptr, &p, &n), -1);
}

TEST(WireReader, ScalarsAndEquals) {
  Bytes msg = from_hex("07 00000007 7373682d727361 00000003 616263 00000004 12345678");
  WireReader r = ssh_buf_reader(msg.data(), msg.size());
  unsigned char b;
  ASSERT_EQ(ssh_buf_read_bool(&r, &b), 0);
  // The wire byte is 07; the reader reduces a non-zero byte to 1.
  EXPECT_EQ(b, 1);
  EXPECT_EQ(ssh_buf_read_string_equals(&r, "ssh-rsa"), 0);
  // A different text of the same size fails but still moves past the body.
  EXPECT_EQ(ssh_buf_read_string_equals(&r, "abd"), -1);
  uint32_t v;
  ASSERT_EQ(ssh_buf_read_u32(&r, &v), 0);
  // The value 4 proves that the mismatch skipped all of "abc". Had the position stopped right
  // after the length, this read would give 0x61626300.
  EXPECT_EQ(v, 4u);
  ASSERT_EQ(ssh_buf_read_u32(&r, &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  // The reads above add up to 1 + 11 + 7 + 4 + 4 = 27 bytes, the whole message, so not even one
  // byte is left.
  EXPECT_EQ(ssh_buf_read_byte(&r, &b), -1);
}

// The reader strips leading zero bytes. An mpint is signed, so 80 travels as 0080 to stay
// positive, and the caller gets the bare magnitude 80. A value made only of zeros comes back with
// length 0.
TEST(WireReader, Mpint) {
  struct Case {
    const char* wire;
    const char* value;
  } cases[] = {
      {"00000003 000000", ""},
      {"00000002 0080", "80"},
      {"00000003 00ff01", "ff01"},
      {"00000001 7f", "7f"},
  };
  for (const auto& c : cases) {
    Bytes msg = from_hex(c.wire);
    WireReader r = ssh_buf_reader(msg.data(), msg.size());
    unsigned char* p;
    size_t n;
    ASSERT_EQ(ssh_buf_read_mpint(&r, &p, &n), 0) << c.wire;
    EXPECT_EQ(to_hex(p, n), c.value) << c.wire;
    EXPECT_TRUE(ssh_buf_reader_at_end(&r));
  }
}

TEST(WireReader, CopyGoesThroughAllocator) {
  // The transport is declared before the TransportBytes objects, so it is destroyed after them and
  // is still alive when they release their memory through it.
  auto t = make_transport();
  Bytes msg = from_hex("00000002 6869 00000000");
  WireReader r = ssh_buf_reader(msg.data(), msg.size());
  TransportBytes copy{t.get()};
  ASSERT_EQ(ssh_buf_read_string_copy(t.get(), &r, &copy.data, &copy.length), 0);
  EXPECT_EQ(to_hex(copy.bytes()), "6869");
  TransportBytes empty{t.get()};
  ASSERT_EQ(ssh_buf_read_string_copy(t.get(), &r, &empty.data, &empty.length), 0);
  // A zero-length string succeeds without a buffer, so callers must take null data with length 0
  // as a valid result, not as a failed allocation.
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.length, 0u);

  // An allocated reader owns its buffer.
  WireReader* owned = ssh_buf_reader_new(t.get());
  ASSERT_NE(owned, nullptr);
  // Freeing the reader also releases start through the transport, so the buffer has to come from
  // the same transport's allocator.
  owned->start = static_cast<unsigned char*>(ssh_transport_mem_zalloc(t.get(), 8));
  owned->position = owned->start;
  owned->length = 8;
  ssh_buf_reader_free(t.get(), owned);
  ssh_buf_reader_free(t.get(), nullptr);
}

TEST(WireWriter, Encodings) {
  unsigned char buf[32];
  unsigned char* w = buf;
  // A null source is fine when the length is 0; only the four-byte length word is written.
  EXPECT_TRUE(ssh_buf_put_string(&w, nullptr, 0));
  EXPECT_EQ(w - buf, 4);
  ssh_buf_put_u32(&w, 0xdeadbeef);
  ssh_buf_put_u64(&w, 0x0102030405060708ull);
  EXPECT_TRUE(ssh_buf_put_string(&w, "ab", 2));
  EXPECT_EQ(to_hex(buf, size_t(w - buf)),
            "00000000deadbeef010203040506070800000002"
            "6162");
  // The store and get forms take a plain pointer and move no cursor, unlike the put functions,
  // which advance w.
  ssh_buf_store_u32(buf, 0x0a0b0c0d);
  EXPECT_EQ(ssh_buf_get_u32(buf), 0x0a0b0c0du);
}

TEST(Base64, DecodeTable) {
  auto t = make_transport();
  struct Case {
    const char* text;
    int rc;
    const char* decoded;
  } cases[] = {
      {"QUJD", 0, "ABC"},
      {"QUJDRA==", 0, "ABCD"},
      {"QQ==", 0, "A"},
      {"", 0, ""},
      // Only the text the encoder writes: no white space, padding where it
      // belongs, the unused bits zero.
      {"QUJD\nRA==", SSH_ERROR_INVAL, nullptr},
      {"QUJD RA==", SSH_ERROR_INVAL, nullptr},
      {"QQ", SSH_ERROR_INVAL, nullptr},
      {"QR==", SSH_ERROR_INVAL, nullptr},
      {"QUI=", 0, "AB"},
      {"QUJ=", SSH_ERROR_INVAL, nullptr},
      {"====", SSH_ERROR_INVAL, nullptr},
      {"Q===", SSH_ERROR_INVAL, nullptr},
      {"QQ==QQ==", SSH_ERROR_INVAL, nullptr},
      {"QUJDR", SSH_ERROR_INVAL, nullptr},
      {"-_-_", SSH_ERROR_INVAL, nullptr},
  };
  for (const auto& c : cases) {
    TransportBytes out{t.get()};
    int rc = ssh_buf_base64_decode(t.get(), &out.data, &out.length, c.text, strlen(c.text));
    ASSERT_EQ(rc, c.rc) << c.text;
    if (c.decoded) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), c.decoded) << c.text;
      // Even empty text yields a non-null buffer here, unlike ssh_buf_read_string_copy with an
      // empty string.
      EXPECT_NE(out.data, nullptr);
    } else {
      // After a refusal there is nothing for the caller to free.
      EXPECT_EQ(out.data, nullptr);
      char* msg;
      EXPECT_EQ(ssh_transport_last_error(t.get(), &msg, nullptr, false), SSH_ERROR_INVAL);
      EXPECT_STREQ(msg, "Invalid base64");
    }
  }
}

// Every length of bytes through both forms: the encoder's length, its
// alphabet and padding, and the decoder taking its text back unchanged.
TEST(Base64, StandardAndUrlFormsRoundTrip) {
  std::string bytes;
  // Modulo 256 this gives 200, 237, 18 and so on. Since 37 is odd, the 70 bytes are all different,
  // and they include values above 127.
  for (int i = 0; i < 70; i++) bytes.push_back(static_cast<char>(i * 37 + 200));
  for (size_t n = 0; n <= bytes.size(); n++) {
    for (Base64Form form : {BASE64_STANDARD, BASE64_URL}) {
      SCOPED_TRACE(std::to_string(n) + (form == BASE64_URL ? " url" : " standard"));
      const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
      // One character more than the encoded length leaves room for the NUL. Filling with 'x' makes
      // sure that the NUL checked below was written by the encoder, whose return value does not
      // count it.
      std::string text(base64_encoded_length(n, form) + 1, 'x');
      ASSERT_EQ(base64_encode(in, n, form, text.data()), text.size() - 1);
      ASSERT_EQ(text.back(), '\0');
      text.pop_back();
      EXPECT_EQ(text.find_first_of(form == BASE64_URL ? "+/=" : "-_"), std::string::npos);
      if (form == BASE64_STANDARD) EXPECT_EQ(text.size() % 4, 0u);
      // The size is an upper bound, so only the first length bytes are compared. The marker 99 is
      // larger than any input here and would show up if length were not set.
      std::string back(base64_decoded_max(text.size()), '\0');
      size_t length = 99;
      ASSERT_TRUE(
          base64_decode(text.data(), text.size(), form, reinterpret_cast<unsigned char*>(back.data()), &length));
      EXPECT_EQ(back.substr(0, length), bytes.substr(0, n));
      // The other form's text is refused unless both spell it alike.
      Base64Form other = form == BASE64_URL ? BASE64_STANDARD : BASE64_URL;
      // Both forms agree only when there is no padding and no character from the two differing
      // alphabet positions. The first three bytes encode as "yO0S" in either form, but with four
      // bytes the standard text ends in "==" and the URL text does not.
      bool same = n % 3 == 0 && text.find_first_of("+/-_") == std::string::npos;
      EXPECT_EQ(base64_decode(text.data(), text.size(), other, reinterpret_cast<unsigned char*>(back.data()), &length),
                same);
    }
  }
}

TEST(TransportError, RecordsAndCopiesLastError) {
  auto t = make_transport();
  char* msg;
  size_t len = 9;
  // A fresh transport gives an empty string rather than null, and len is overwritten from 9 to 0.
  EXPECT_EQ(ssh_transport_last_error(t.get(), &msg, &len, false), 0);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(len, 0u);
  // Recording an error returns the same code, so a caller can record and return in one statement.
  EXPECT_EQ(ssh_transport_set_error(t.get(), SSH_ERROR_PROTO, "bad thing"), SSH_ERROR_PROTO);
  EXPECT_EQ(ssh_transport_last_error(t.get(), &msg, &len, true), SSH_ERROR_PROTO);
  EXPECT_STREQ(msg, "bad thing");
  EXPECT_EQ(len, 9u);
  // The copy came from the transport's allocator and is the caller's to release.
  ssh_transport_mem_free(t.get(), msg);

  testing::internal::CaptureStderr();
  // Without a transport the code is still passed through. A null message prints nothing, which is
  // why the captured output holds only the line for "oops".
  EXPECT_EQ(ssh_transport_set_error(nullptr, -5, nullptr), -5);
  EXPECT_EQ(ssh_transport_set_error(nullptr, -6, "oops"), -6);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Session is NULL, error: oops\n");
}

TEST(DefaultSocketOps, WouldBlockAndErrno) {
  int sv[2];
  // With non-blocking ends, an empty socket answers at once instead of hanging the test.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  unsigned char buf[4];
  EXPECT_EQ(ssh_transport_default_recv(sv[0], buf, sizeof buf, 0, nullptr), SSH_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(ssh_transport_default_send(sv[1], "ab", 2, MSG_NOSIGNAL, nullptr), 2);
  EXPECT_EQ(ssh_transport_default_recv(sv[0], buf, sizeof buf, 0, nullptr), 2);
  close(sv[1]);
  // A closed peer reads as 0, which callers must keep apart from the would-block code.
  EXPECT_EQ(ssh_transport_default_recv(sv[0], buf, sizeof buf, 0, nullptr), 0);
  // Errors come back as negated errno values. Without MSG_NOSIGNAL this send would raise SIGPIPE,
  // which by default ends the test process.
  EXPECT_EQ(ssh_transport_default_send(sv[0], "ab", 2, MSG_NOSIGNAL, nullptr), -EPIPE);
  close(sv[0]);
  EXPECT_EQ(ssh_transport_default_recv(sv[0], buf, sizeof buf, 0, nullptr), -EBADF);
}

TEST(SshList, AppendsInOrder) {
  // The node must stay the first member: the loop below casts a node's address straight to its
  // Item. The list links these nodes in place, so the items must outlive its use.
  struct Item {
    SshListNode node;
    int value;
  } a{{}, 1}, b{{}, 2}, c{{}, 3};
  SshList list;
  ssh_list_init(&list);
  EXPECT_EQ(ssh_list_first(&list), nullptr);
  for (Item* i : {&a, &b, &c}) ssh_list_append(&list, &i->node);
  std::vector<int> seen;
  for (SshListNode* n = ssh_list_first(&list); n; n = ssh_list_next(n))
    seen.push_back(reinterpret_cast<Item*>(n)->value);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // Appending also fills in the back link and the owning list, which the forward walk above does
  // not check.
  EXPECT_EQ(c.node.prev, &b.node);
  EXPECT_EQ(a.node.list, &list);
}

}  // namespace
