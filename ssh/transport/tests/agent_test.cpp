// The agent client against OpenSSH's ssh-agent, and against a scripted agent
// for the answers a real agent does not give.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "ssh/transport/agent.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/tests/test_util.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/test_env.h"

using namespace ivrel::ssh_test;
using namespace ivrel::test;
using namespace std::string_literals;

namespace {

// A handle on its own transport, freed with it.
struct Agent {
  // The transport is declared before the handle because the handle's initialiser uses it. The
  // destructor body frees the handle before the members are destroyed, so the transport is still
  // alive at that point.
  TransportPtr t = make_transport();
  AgentHandle* h = ssh_agent_new(t.get());
  // An empty path leaves the handle unconfigured, so that connecting has to look up SSH_AUTH_SOCK.
  explicit Agent(const std::string& path = "") {
    if (!path.empty()) ssh_agent_set_socket_path(h, path.c_str());
  }
  ~Agent() { ssh_agent_free(h); }

  // Walks the listing with the previous identity as the cursor, where null asks for the first one.
  // Any nonzero result ends the walk, so a failed lookup and the end of the list look the same to
  // the caller.
  std::vector<AgentIdentity*> identities() {
    std::vector<AgentIdentity*> out;
    AgentIdentity* id = nullptr;
    while (ssh_agent_next_identity(h, &id, out.empty() ? nullptr : out.back()) == 0) out.push_back(id);
    return out;
  }
  // The output is written even when signing fails, and a null pointer skips it for callers that
  // only want the return code.
  int sign(AgentIdentity* id, const Bytes& data, const std::string& algorithm, Bytes* signature) {
    TransportBytes sig{t.get()};
    int rc =
        ssh_agent_sign(h, id, &sig.data, &sig.length, data.data(), data.size(), algorithm.data(), algorithm.size());
    if (signature) *signature = sig.bytes();
    return rc;
  }
};

// Builds the same "type base64 comment" text that the fixture's listing holds. A key blob starts
// with a four-byte length and then the type name, so for "ssh-ed25519" the length reads 11 and the
// name starts at offset 4. The blob must be long enough for both.
std::string line_of(const AgentIdentity* id) {
  std::string type(reinterpret_cast<char*>(id->blob) + 4, ssh_buf_get_u32(id->blob));
  return type + " " + base64_encode(Bytes(id->blob, id->blob + id->blob_length)) + " " + id->comment;
}

}  // namespace

// --- OpenSSH's ssh-agent ---

TEST(SshAgent, ListsWhatSshAddListsAndSignsWithEveryAlgorithm) {
  AgentFixture agent;
  const KeyFile rsa = key_file({KeyType::kRsa3072});
  const KeyFile cert_key = key_file({KeyType::kRsa2048});
  const KeyCertificate cert = user_certificate(cert_key);
  agent.add(key_file({KeyType::kEd25519}));
  agent.add(key_file({KeyType::kEcdsa256, KeyContainer::kPem}));
  agent.add(key_file({KeyType::kEcdsa384, KeyContainer::kOpenSsh, true, "aes256-gcm@openssh.com"}));
  agent.add(key_file({KeyType::kEcdsa521}));
  agent.add(rsa);
  agent.add(cert_key, {}, cert.path);
  const std::vector<std::string> expected = agent.list();
  // Six keys were added but seven entries are expected, since the key added with a certificate is
  // listed once plain and once as the certificate.
  ASSERT_EQ(expected.size(), 7u);

  Agent a(agent.socket_path());
  ASSERT_EQ(ssh_agent_connect(a.h), 0) << last_error(a.t.get());
  ASSERT_EQ(ssh_agent_list_identities(a.h), 0) << last_error(a.t.get());
  std::vector<AgentIdentity*> ids = a.identities();
  std::vector<std::string> lines;
  for (auto* id : ids) lines.push_back(line_of(id));
  // The vectors are compared element by element, so the order of the identities has to match as
  // well as their content.
  EXPECT_EQ(lines, expected);

  const Bytes data = bytes_of("session id and userauth request");
  for (AgentIdentity* id : ids) {
    const std::string type(reinterpret_cast<char*>(id->blob) + 4, ssh_buf_get_u32(id->blob));
    // Certificates sign with their plain key, under the plain algorithm name.
    Bytes key_blob(id->blob, id->blob + id->blob_length);
    if (type == cert.algorithm) key_blob = blob_of_public_line(cert_key.public_line);
    std::vector<std::string> algorithms = {type};
    // An RSA key can sign under three names, while the other keys have only their type name. An
    // RSA certificate's type also contains "rsa", so it takes the same three plain names.
    if (type.find("rsa") != std::string::npos) algorithms = {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
    for (const std::string& algorithm : algorithms) {
      Bytes signature;
      ASSERT_EQ(a.sign(id, data, algorithm, &signature), 0)
          << type << " " << algorithm << ": " << last_error(a.t.get());
      // The verifier of each algorithm hashes with its own digest, so
      // this also shows the agent used the algorithm asked for.
      EXPECT_TRUE(signature_verifies(algorithm, key_blob, signature, data)) << type;
    }
  }
  // A new listing replaces the old one.
  ASSERT_EQ(ssh_agent_list_identities(a.h), 0);
  // Seven rather than fourteen shows that the second listing was not appended to the first.
  EXPECT_EQ(a.identities().size(), 7u);
  EXPECT_TRUE(agent.stop().empty());
}

TEST(SshAgent, FindsItsSocketThroughTheEnvironment) {
  AgentFixture agent;
  agent.add(key_file({KeyType::kEd25519}));
  setenv("SSH_AUTH_SOCK", agent.socket_path().c_str(), 1);
  {
    Agent a;
    ASSERT_EQ(ssh_agent_connect(a.h), 0) << last_error(a.t.get());
    ASSERT_EQ(ssh_agent_list_identities(a.h), 0);
    EXPECT_EQ(a.identities().size(), 1u);
  }
  // A configured path wins over the environment.
  setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
  {
    Agent a(agent.socket_path());
    EXPECT_EQ(ssh_agent_connect(a.h), 0) << last_error(a.t.get());
  }
  {
    Agent a;
    // A socket that cannot be reached gives the protocol error, unlike the missing variable below,
    // which is reported as bad use.
    EXPECT_EQ(ssh_agent_connect(a.h), SSH_ERROR_AGENT_PROTOCOL);
    EXPECT_EQ(last_error(a.t.get()), "failed connecting with agent");
    EXPECT_EQ(a.h->fd, -1);
    // Not connected: requests say so.
    EXPECT_EQ(ssh_agent_list_identities(a.h), SSH_ERROR_BAD_USE);
  }
  // An empty variable and an unset one must be treated alike. The null entry comes last, so the
  // variable is left unset when the loop ends.
  for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
    if (empty)
      setenv("SSH_AUTH_SOCK", empty, 1);
    else
      unsetenv("SSH_AUTH_SOCK");
    Agent a;
    EXPECT_EQ(ssh_agent_connect(a.h), SSH_ERROR_BAD_USE);
    EXPECT_EQ(last_error(a.t.get()), "no auth sock variable");
  }
  EXPECT_TRUE(agent.stop().empty());
}

// --- A scripted agent ---

namespace {

// Serves one connection on a Unix socket: for each request it reads, it
// sends the next scripted reply; then it stays silent or closes.
class FakeAgent {
 public:
  // The bytes go out exactly as given, length prefix included, so a script can send cut or
  // oversized frames. With close_after set, the client sees the end of the stream right after
  // them.
  struct Reply {
    std::string bytes;
    bool close_after = false;
  };

  explicit FakeAgent(std::vector<Reply> replies, std::chrono::milliseconds delay = {})
      : replies_(std::move(replies)), delay_(delay) {
    path_ = dir_.file("agent.sock");
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    EXPECT_EQ(pipe(stop_), 0);
    // The thread starts last, when the listener and the stop pipe are ready. Because the socket is
    // already listening, a client may connect as soon as the constructor returns, even before the
    // thread reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  // The stop byte is never read, so it stays pending and wakes every later poll on the pipe,
  // whichever step the thread has reached. The join must come before the closes because the thread
  // still uses these descriptors.
  ~FakeAgent() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  const std::string& path() const { return path_; }
  // Returns a copy under the lock, as the serving thread may still be adding to the list.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Reads exactly n bytes unless stopped or closed.
  bool read_exact(int fd, std::string* out, size_t n) {
    while (out->size() < n) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A pending stop wins over data that is ready, so the destructor is not held up by a client
      // that keeps writing.
      if (poll(p, 2, -1) <= 0 || p[1].revents) return false;
      char buf[4096];
      // Reads no more than is still missing, which leaves the bytes of a following request in the
      // socket for the next call.
      ssize_t got = read(fd, buf, std::min(sizeof buf, n - out->size()));
      if (got <= 0) return false;
      out->append(buf, size_t(got));
    }
    return true;
  }

  void serve() {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Leaves without accepting if the test ends before a client has connected.
    if (poll(p, 2, -1) <= 0 || p[1].revents) return;
    int fd = accept(listener_, nullptr, nullptr);
    // Each reply costs one request. A failed read breaks out to the silent wait below, which
    // returns at once if the stop byte was the cause.
    for (const Reply& r : replies_) {
      std::string head, body;
      if (!read_exact(fd, &head, 4) ||
          !read_exact(fd, &body, ssh_buf_get_u32(reinterpret_cast<const unsigned char*>(head.data()))))
        break;
      {
        // The request is recorded before its reply is sent, so a client that has the answer will
        // also find the request in requests(). The stored body lacks the length prefix.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(body);
      }
      std::this_thread::sleep_for(delay_);
      (void)!write(fd, r.bytes.data(), r.bytes.size());
      if (r.close_after) {
        close(fd);
        return;
      }
    }
    // Silent from here on until the test ends.
    pollfd s{stop_[0], POLLIN, 0};
    poll(&s, 1, -1);
    close(fd);
  }

  TempDir dir_{"ivrel-fake-agent-"};
  std::string path_;
  std::vector<Reply> replies_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string u32(uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return std::string(b.begin(), b.end());
}
// Length-prefixed string as the protocol nests them: "abc" becomes the bytes 00 00 00 03 followed
// by the three letters.
std::string str(const std::string& s) { return u32(uint32_t(s.size())) + s; }
// Gives the same layout as str, used here for the outer frame whose length covers the type byte
// and everything after it.
std::string message(const std::string& body) { return u32(uint32_t(body.size())) + body; }

const std::string kBlob = str("ssh-ed25519") + str(std::string(32, 'k'));
// Type byte, identity count, then a blob and a comment for each identity. The blob is 4 + 11 + 4 +
// 32 = 51 bytes, which makes the body 69 and the whole frame 73. It must stay below kBlob, since
// these objects are initialised in order of definition.
const std::string kListOne = message("\x0c" + u32(1) + str(kBlob) + str("first"));

// The algorithm and signature strings are wrapped together in one more string. For "ssh-ed25519"
// and 64 signature bytes the inner part is 4 + 11 + 4 + 64 = 83 bytes.
std::string sign_answer(const std::string& algorithm, const std::string& signature) {
  std::string inner = str(algorithm) + str(signature);
  return message("\x0e" + str(inner));
}

// Largest allocation a transport was asked for.
size_t g_largest = 0;
// malloc(0) may return null, which a caller could take for lack of memory, so a request for zero
// bytes gets one byte.
void* counting_alloc(size_t size, void*) {
  g_largest = std::max(g_largest, size);
  return malloc(size ? size : 1);
}

}  // namespace

TEST(FakeAgent, MalformedAndRefusingAnswers) {
  // A case with two replies also runs a sign request; with one reply, sign_rc and algorithm are
  // not used. A null message skips the check of the error text.
  struct Case {
    const char* what;
    std::vector<FakeAgent::Reply> replies;
    int list_rc;
    // Identities still reachable after the listing, whether or not it succeeded: when the second
    // comment claims 50 bytes and only 5 follow, the call fails but the first identity stays
    // listed.
    size_t listed;
    int sign_rc = 0;  // when the listing succeeds
    std::string algorithm = "ssh-ed25519";
    const char* message = nullptr;
  } cases[] = {
      {"no identities", {{message("\x0c" + u32(0))}}, 0, 0},
      {"bytes after the last identity are ignored",
       {{message("\x0c" + u32(1) + str(kBlob) + str("c") + "more")}},
       0,
       1},
      {"second comment runs past the end",
       {{message("\x0c" + u32(2) + str(kBlob) + str("first") + str(kBlob) + u32(50) + "short")}},
       SSH_ERROR_AGENT_PROTOCOL,
       1,
       0,
       "",
       "agent list id failed"},
      {"blob runs past the end", {{message("\x0c" + u32(1) + u32(900) + "abc")}}, SSH_ERROR_AGENT_PROTOCOL, 0},
      {"answer too short", {{message("\x0c\0\0"s)}}, SSH_ERROR_AGENT_PROTOCOL, 0},
      {"failure instead of identities", {{message("\x05")}}, SSH_ERROR_AGENT_PROTOCOL, 0},
      {"end of stream inside the length", {{"\0\0"s, true}}, SSH_ERROR_SOCKET_RECV, 0, 0, "", "agent recv failed"},
      {"end of stream inside the answer", {{kListOne.substr(0, 10), true}}, SSH_ERROR_SOCKET_RECV, 0},
      {"answer larger than any agent sends", {{u32(0x7fffffff) + "\x0c", false}}, SSH_ERROR_AGENT_PROTOCOL, 0},
      {"sign refused",
       {{kListOne}, {message("\x05")}},
       0,
       1,
       SSH_ERROR_AGENT_PROTOCOL,
       "ssh-ed25519",
       "agent sign failure"},
      {"signature under another algorithm",
       {{kListOne}, {sign_answer("ssh-rsa", std::string(256, 's'))}},
       0,
       1,
       SSH_ERROR_ALGO_UNSUPPORTED,
       "rsa-sha2-256",
       "agent sign failure"},
      {"signature length past the end",
       {{kListOne}, {message("\x0e" + u32(90) + str("ssh-ed25519") + u32(64) + "abc")}},
       0,
       1,
       SSH_ERROR_AGENT_PROTOCOL},
      {"algorithm name past the end",
       {{kListOne}, {message("\x0e" + u32(90) + u32(500) + "ssh")}},
       0,
       1,
       SSH_ERROR_AGENT_PROTOCOL},
      {"sign answer too short", {{kListOne}, {message("\x0e\0\0\0"s)}}, 0, 1, SSH_ERROR_AGENT_PROTOCOL},
      {"agent closes before answering a sign request", {{kListOne}, {"", true}}, 0, 1, SSH_ERROR_SOCKET_RECV},
      {"good signature", {{kListOne}, {sign_answer("ssh-ed25519", std::string(64, 's'))}}, 0, 1, 0},
  };
  for (const auto& c : cases) {
    FakeAgent fake(c.replies);
    // Reset before the transport is created, so the count covers one case from its very first
    // allocation.
    g_largest = 0;
    // Does not use the Agent helper, because the allocator has to be handed over when the
    // transport is made.
    TransportPtr t(ssh_transport_new(counting_alloc, nullptr, nullptr, nullptr));
    AgentHandle* h = ssh_agent_new(t.get());
    ssh_agent_set_socket_path(h, fake.path().c_str());
    // The fake agent stays connected after most scripts, so the limit keeps a client that waits
    // for more bytes from hanging the test.
    ssh_agent_set_timeout(h, 5000);
    ASSERT_EQ(ssh_agent_connect(h), 0) << c.what;
    EXPECT_EQ(ssh_agent_list_identities(h), c.list_rc) << c.what;
    size_t listed = 0;
    AgentIdentity *id = nullptr, *first = nullptr;
    // The same variable is both cursor and output, starting from null. The first identity found is
    // kept for the sign request.
    while (ssh_agent_next_identity(h, &id, id) == 0) {
      first = first ? first : id;
      ++listed;
    }
    EXPECT_EQ(listed, c.listed) << c.what;
    if (c.replies.size() > 1) {
      TransportBytes sig{t.get()};
      int rc = ssh_agent_sign(h, first, &sig.data, &sig.length, reinterpret_cast<const unsigned char*>("d"), 1,
                              c.algorithm.data(), c.algorithm.size());
      EXPECT_EQ(rc, c.sign_rc) << c.what;
      // Only the raw signature must come back, without the algorithm name around it. On failure
      // the output pointer has to remain null, leaving the caller nothing to free.
      if (rc == 0)
        EXPECT_EQ(sig.bytes(), Bytes(64, 's')) << c.what;
      else
        EXPECT_EQ(sig.data, nullptr) << c.what;
    }
    if (c.message) EXPECT_EQ(last_error(t.get()), c.message) << c.what;
    // Guards against trusting the length prefix: an answer claiming 0x7fffffff bytes must be
    // refused without allocating that much. The transport's size is added because counting began
    // before it was created.
    EXPECT_LE(g_largest, SSH_AGENT_RESPONSE_MAX + sizeof(SshTransport)) << c.what;
    ssh_agent_free(h);
  }
}

TEST(FakeAgent, SignRequestsCarryTheFlagsOfTheirAlgorithm) {
  // Only the two exact SHA-2 names carry a flag. The certificate form of rsa-sha2-512 expects 0,
  // although the plain name expects 4.
  struct {
    std::string algorithm;
    uint32_t flags;
  } cases[] = {
      {"rsa-sha2-256", 2},
      {"rsa-sha2-512", 4},
      {"ssh-rsa", 0},
      {"ssh-ed25519", 0},
      {"rsa-sha2-512-cert-v01@openssh.com", 0},
  };
  for (const auto& c : cases) {
    // Names without "-cert" are kept whole, since substr accepts npos as a length. The certificate
    // name is cut to "rsa-sha2-512", so this case also shows that an answer under the plain name
    // is accepted.
    std::string plain = c.algorithm.substr(0, c.algorithm.find("-cert"));
    FakeAgent fake({{kListOne}, {sign_answer(plain, "sig")}});
    Agent a(fake.path());
    ASSERT_EQ(ssh_agent_connect(a.h), 0);
    ASSERT_EQ(ssh_agent_list_identities(a.h), 0);
    Bytes data = bytes_of("data to sign");
    Bytes signature;
    EXPECT_EQ(a.sign(a.identities()[0], data, c.algorithm, &signature), 0) << c.algorithm;
    EXPECT_EQ(signature, bytes_of("sig"));
    std::vector<std::string> requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "\x0b");
    // The request is a type byte, the key blob, the data and then the flags, so for rsa-sha2-256
    // it ends in 00 00 00 02.
    EXPECT_EQ(requests[1], "\x0d" + str(kBlob) + str("data to sign") + u32(c.flags)) << c.algorithm;
  }
}

TEST(FakeAgent, UnusableIdentityBlobIsNotSent) {
  // The first blob announces a nine-byte type name but holds three bytes of it, and the second
  // blob is empty. Both are still listed, as the listing does not look inside the blobs.
  FakeAgent fake({{message("\x0c" + u32(2) + str("\0\0\0\x09ssh"s) + str("short blob") + str("") + str("empty"))}});
  Agent a(fake.path());
  ASSERT_EQ(ssh_agent_connect(a.h), 0);
  ASSERT_EQ(ssh_agent_list_identities(a.h), 0);
  auto ids = a.identities();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_STREQ(ids[0]->comment, "short blob");
  // The script has no second reply, so a request that did go out would be left unanswered. The
  // buffer error shows the blob was rejected first.
  for (auto* id : ids) EXPECT_EQ(a.sign(id, bytes_of("d"), "ssh-ed25519", nullptr), SSH_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(FakeAgent, SilentAgentTimesOut) {
  // With an empty script the connection is accepted and held open, so the client sees neither data
  // nor an end of stream and only its own limit can end the wait.
  FakeAgent fake({});
  Agent a(fake.path());
  ssh_agent_set_timeout(a.h, 300);
  ASSERT_EQ(ssh_agent_connect(a.h), 0);
  EXPECT_EQ(ssh_agent_list_identities(a.h), SSH_ERROR_TIMEOUT);
  EXPECT_EQ(last_error(a.t.get()), "agent did not answer in time");
}

namespace {
// Must exist even though it does nothing: by default SIGUSR1 ends the process, and an ignored
// signal would not interrupt a wait.
void on_signal(int) {}
}  // namespace

// Signals arriving while the client waits for its agent do not end the exchange.
TEST(FakeAgent, InterruptedWaitsAreResumed) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: waits return EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  // The reply is held back for 400 ms while a signal is sent about every 10 ms, so the wait is
  // interrupted many times before the answer arrives.
  FakeAgent fake({{kListOne}}, std::chrono::milliseconds(400));
  Agent a(fake.path());
  ASSERT_EQ(ssh_agent_connect(a.h), 0);
  std::atomic<bool> done{false};
  // Taken here, on the thread that will wait. Inside the lambda it would name the interrupter
  // itself.
  pthread_t self = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int rc = ssh_agent_list_identities(a.h);
  // The interrupter is stopped and joined before any check, whatever the result was, because
  // destroying a joinable std::thread ends the process.
  done = true;
  interrupter.join();
  EXPECT_EQ(rc, 0) << last_error(a.t.get());
  EXPECT_EQ(a.identities().size(), 1u);
}

TEST(FakeAgent, SocketPathsTooLongForTheAddressAreRefused) {
  TempDir dir;
  // 107 bytes fit beside the terminating NUL; 108 do not.
  std::string base = dir.path() + "/";
  // Pads the path to exactly 107 bytes: a base of 20 would get 87 letters. The base must be
  // shorter than that, as the subtraction is unsigned.
  std::string fits = base + std::string(107 - base.size(), 'a');
  std::string too_long = fits + "b";
  {
    Agent a(fits);
    // Nothing exists at this path yet, so the connect has to fail. The message is the ordinary
    // connect failure, which shows that 107 bytes passed the length check.
    EXPECT_EQ(ssh_agent_connect(a.h), SSH_ERROR_AGENT_PROTOCOL);
    EXPECT_EQ(last_error(a.t.get()), "failed connecting with agent");
  }
  // Cut to 107 bytes it would name the first socket: refused instead.
  FakeAgent fake({{kListOne}});
  // The link makes the 107-byte name lead to a live socket, so a client that cut the longer path
  // would connect and the last block would fail.
  ASSERT_EQ(symlink(fake.path().c_str(), fits.c_str()), 0);
  {
    Agent a(fits);
    EXPECT_EQ(ssh_agent_connect(a.h), 0) << last_error(a.t.get());
  }
  {
    Agent a(too_long);
    EXPECT_EQ(ssh_agent_connect(a.h), SSH_ERROR_AGENT_PROTOCOL);
    EXPECT_EQ(last_error(a.t.get()), "agent socket path is too long");
    EXPECT_EQ(a.h->fd, -1);
  }
}

TEST(AgentNames, PlainKeyTypeOfCertificateNames) {
  // The field plain is the expected length of the plain name. For most names that is just a
  // prefix, such as 7 for "ssh-rsa". The sk- names keep their "@openssh.com" suffix, so the 9
  // characters of "-cert-v01" are taken out of the middle: 35 becomes 26, and rewritten holds the
  // text expected in the buffer.
  struct {
    std::string name;
    size_t plain;
    std::string rewritten;
  } cases[] = {
      {"ssh-rsa-cert-v01@openssh.com", 7, ""},
      {"rsa-sha2-256-cert-v01@openssh.com", 12, ""},
      {"rsa-sha2-512-cert-v01@openssh.com", 12, ""},
      {"ecdsa-sha2-nistp384-cert-v01@openssh.com", 19, ""},
      {"ssh-ed25519-cert-v01@openssh.com", 11, ""},
      {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", 34, "sk-ecdsa-sha2-nistp256@openssh.com"},
      {"sk-ssh-ed25519-cert-v01@openssh.com", 26, "sk-ssh-ed25519@openssh.com"},
      // Names that begin a certificate name count as it.
      {"ssh-rsa", 7, ""},
      {"rsa-sha2-512", 12, ""},
      {"ssh-ed25519", 11, ""},
      {"ecdsa-sha2-nistp521", 19, ""},
      {"ssh-dss", 7, ""},
      {"x", 1, ""},
  };
  for (const auto& c : cases) {
    // The call may edit the name in place, so each case gets a writable copy. The longest name
    // here has 43 characters.
    char buf[64] = {0};
    memcpy(buf, c.name.data(), c.name.size());
    EXPECT_EQ(ssh_agent_plain_key_type(buf, c.name.size()), c.plain) << c.name;
    if (!c.rewritten.empty()) EXPECT_EQ(std::string(buf, c.plain), c.rewritten);
  }
}
