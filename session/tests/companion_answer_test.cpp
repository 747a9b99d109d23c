// What servers may print to the companion's discovery, platform probe and
// installation, and what the session makes of it: one address, no
// companion, or the errors the browser is shown.
#include "session/companion_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kService[] = "org.zaduzuder.IvrelDazi";
// Code must take the length from sizeof, less one for the terminator; strlen would stop after
// "/run/".
constexpr char kWithNul[] = "/run/\0/org.zaduzuder.IvrelDazi";
// In plain characters this is \\.\pipe\org.zaduzuder.zaduzuder.s- and 35 bytes long.
const std::string kPipe = "\\\\.\\pipe\\org.zaduzuder.zaduzuder.s-";

// A Unix socket path of exactly `length` bytes ending in the service name.
std::string path_of(size_t length) {
  // The tail has 24 bytes, so path_of(141) is a slash, 116 times 'd' and the tail. The length must
  // be at least 25, since a smaller one wraps around in the unsigned subtraction.
  std::string tail = std::string("/") + kService;
  return "/" + std::string(length - 1 - tail.size(), 'd') + tail;
}

// Copies of what an address held, so that cases can compare after it is freed. Both strings stay
// empty when the reader gave no address.
struct Read {
  CompanionSocketAnswer answer;
  std::string user_url;
  std::string socket_path;
};

// Runs one of the two readers on the output and frees what it returned. Callers therefore own
// nothing, and a case that fails its checks leaks nothing.
Read read_socket(const std::string& output, bool install = false) {
  // Starts as null so that a reader which sets no address is told apart from one that does.
  WebAddress* address = nullptr;
  Read read{};
  read.answer = install ? companion_read_installed_socket(output.data(), output.size(), &address)
                        : companion_read_socket(output.data(), output.size(), &address);
  if (address) {
    // The URL is a separate allocation and needs its own g_free besides address_free.
    char* url = address_user_url(address, address->url);
    read.user_url = url;
    read.socket_path = address->socket_path ? address->socket_path : "";
    g_free(url);
    address_free(address);
  }
  return read;
}

// Each row is the whole output of one discovery. White space around a single name is dropped, but
// a second line, a stray byte or a different name makes the answer invalid, not absent.
TEST(CompanionAnswer, DiscoveryOutputs) {
  struct Case {
    std::string name;
    std::string output;
    CompanionSocketAnswer answer;
    std::string user_url;  // for COMPANION_SOCKET
  };
  // 35 bytes of prefix and 75 times 'a' give 110, the longest pipe name accepted; the next row
  // adds one byte.
  const std::string pipe_110 = kPipe + std::string(110 - kPipe.size(), 'a');
  const Case cases[] = {
      {"nothing", "", COMPANION_NO_SOCKET, ""},
      {"white space", " \n\t\r\n", COMPANION_NO_SOCKET, ""},
      {"socket", "/run/user/1000/org.zaduzuder.IvrelDazi\n", COMPANION_SOCKET,
       "http+unix://%2Frun%2Fuser%2F1000%2Forg.zaduzuder.IvrelDazi/"},
      {"launchd", "  /launchd/user/org.zaduzuder.IvrelDazi  ", COMPANION_SOCKET,
       "http+unix://%2Flaunchd%2Fuser%2Forg.zaduzuder.IvrelDazi/"},
      {"pipe", kPipe + "2f7c\r\n", COMPANION_SOCKET, "http+pipe://%5C%5C.%5Cpipe%5Corg.zaduzuder.zaduzuder.s-2f7c/"},
      {"pipe of 110", pipe_110, COMPANION_SOCKET, ""},
      {"pipe of 111", pipe_110 + "a", COMPANION_INVALID_SOCKET, ""},
      {"pipe with an upper-case letter", kPipe + "2F7C", COMPANION_INVALID_SOCKET, ""},
      {"another pipe", "\\\\.\\pipe\\org.zaduzuder.other", COMPANION_INVALID_SOCKET, ""},
      {"two lines", "/a/org.zaduzuder.IvrelDazi\n/b/org.zaduzuder.IvrelDazi", COMPANION_INVALID_SOCKET, ""},
      {"carriage return", "/a/org.zaduzuder.IvrelDazi\r/b/org.zaduzuder.IvrelDazi", COMPANION_INVALID_SOCKET, ""},
      {"another socket", "/run/user/1000/bus", COMPANION_INVALID_SOCKET, ""},
      {"a longer name", "/run/user/1000/org.zaduzuder.IvrelDazi.old", COMPANION_INVALID_SOCKET, ""},
      {"relative", "run/org.zaduzuder.IvrelDazi", COMPANION_INVALID_SOCKET, ""},
      {"141 bytes", path_of(141), COMPANION_SOCKET, ""},
      // No pseudo host can name it, so the browser could never load it.
      {"142 bytes", path_of(142), COMPANION_INVALID_SOCKET, ""},
      {"4097 bytes", path_of(4097), COMPANION_INVALID_SOCKET, ""},
      {"not UTF-8", "/run/\xff\xfe/org.zaduzuder.IvrelDazi", COMPANION_INVALID_SOCKET, ""},
      {"NUL", std::string(kWithNul, sizeof kWithNul - 1), COMPANION_INVALID_SOCKET, ""},
      {"only NUL", std::string("\0", 1), COMPANION_INVALID_SOCKET, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read read = read_socket(c.output);
    EXPECT_EQ(read.answer, c.answer);
    // An empty user_url means that the row does not check it, as in the length rows; it does not
    // mean that an empty URL is expected.
    if (!c.user_url.empty()) EXPECT_EQ(read.user_url, c.user_url);
    if (c.answer == COMPANION_SOCKET) {
      std::string trimmed = c.output;
      // g_strstrip works in place and ends the text with a NUL, but the std::string keeps its old
      // size. The comparison below goes through c_str() for that reason; comparing trimmed itself
      // would include the bytes after the NUL.
      g_strstrip(trimmed.data());
      EXPECT_EQ(read.socket_path, trimmed.c_str());
    }
  }
}

// The last line that is not blank decides. Text before it is ignored, yet a good path followed by
// "Done." is invalid, because the reader does not search backwards for one.
TEST(CompanionAnswer, InstallationOutputsEndWithTheSocket) {
  const struct {
    std::string output;
    CompanionSocketAnswer answer;
  } cases[] = {
      {"Unpacking\nIvrel Dazi is installed.\n/run/user/1/org.zaduzuder.IvrelDazi\n", COMPANION_SOCKET},
      {"Unpacking\r\n/run/user/1/org.zaduzuder.IvrelDazi\r\n\r\n", COMPANION_SOCKET},
      {"/run/user/1/org.zaduzuder.IvrelDazi\nDone.\n", COMPANION_INVALID_SOCKET},
      {"Done.\n" + path_of(142) + "\n", COMPANION_INVALID_SOCKET},
      {"\n \n", COMPANION_NO_SOCKET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The flag selects the installation reader; the discovery reader rejects output of several
    // lines.
    Read read = read_socket(c.output, true);
    EXPECT_EQ(read.answer, c.answer);
    if (c.answer == COMPANION_SOCKET) EXPECT_EQ(read.socket_path, "/run/user/1/org.zaduzuder.IvrelDazi");
  }
}

TEST(CompanionAnswer, SocketAddressesTheBrowserCanLoad) {
  // Events 6 and 7 name sockets the same way; a name no pseudo host can
  // carry gives none rather than an address the browser cannot open.
  WebAddress* address = session_socket_address("/run/app.sock", 13);
  // An assertion that stops the test, since the next lines dereference the address.
  ASSERT_NE(address, nullptr);
  EXPECT_STREQ(address->socket_path, "/run/app.sock");
  // The URL the browser loads is plain http with a pseudo host, unlike the http+unix form that
  // address_user_url gives the user.
  EXPECT_TRUE(g_str_has_prefix(address->url, "http://")) << address->url;
  address_free(address);
  // The explicit 8 keeps the NUL and the 'b' after it. Without it the string would end as
  // "/run/a", a different case.
  for (const std::string& path : {path_of(142), std::string("/run/a\nb.sock"), std::string("/run/\xff.sock"),
                                  std::string("/run/a\0b", 8), std::string("relative.sock")}) {
    EXPECT_EQ(session_socket_address(path.data(), path.size()), nullptr) << path;
  }
}

// The trimmed answer comes back even when no archive matches, so an unsupported platform can still
// be named. The spelling counts per system: "arm64 musl" gets the aarch64 archive, but "aarch64
// darwin" gets none.
TEST(CompanionAnswer, PlatformAnswers) {
  const struct {
    std::string output;
    const char* archive;  // nullptr: not packaged
    std::string answer;
  } cases[] = {
      {"x86_64 glibc\n", "ivrel-dazi-linux-x86_64.tar.gz", "x86_64 glibc"},
      {" arm64 musl \n", "ivrel-dazi-linux-aarch64-musl.tar.gz", "arm64 musl"},
      {"arm64 darwin\n", "ivrel-dazi-macos-arm64.zip", "arm64 darwin"},
      {"aarch64 darwin\n", nullptr, "aarch64 darwin"},
      {"riscv64 glibc\n", nullptr, "riscv64 glibc"},
      {"x86_64 glibc\nextra\n", nullptr, "x86_64 glibc\nextra"},
      {"\xff x86_64", nullptr, "\xef\xbf\xbd x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    char* answer = nullptr;
    // Only the answer is the caller's to free; the archive name is not.
    const char* archive = companion_read_platform(c.output.data(), c.output.size(), &answer);
    if (c.archive)
      EXPECT_STREQ(archive, c.archive);
    else
      EXPECT_EQ(archive, nullptr);
    // The expected side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(answer, c.answer);
    g_free(answer);
  }
}

TEST(CompanionAnswer, FailureReasons) {
  // One byte, then two-byte characters: byte 8192 is the first half of one.
  std::string long_text = "x";
  // 10001 bytes in all. The cut keeps 'x' and 4095 whole characters, 1 + 8190 = 8191 bytes. The
  // table points into this string, so it must not change after the table is built.
  for (int i = 0; i < 5000; ++i) long_text += "\xc3\xa9";
  const struct {
    const char* name;
    const char* output;  // nullptr: no result at all
    size_t length;
    std::string reason;
  } cases[] = {
      {"no result", nullptr, 0, "No valid response from the server."},
      {"nothing", "", 0, "No valid response from the server."},
      {"white space", " \n\t", 3, "No valid response from the server."},
      {"trimmed", "  sh: 1: tar: not found\n", 24, "sh: 1: tar: not found"},
      {"not UTF-8", "bad \xff byte", 10, "bad \xef\xbf\xbd byte"},
      {"cut on a character boundary", long_text.data(), long_text.size(), long_text.substr(0, 8191)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lengths in the table are counted by hand and must follow any change to the texts: 24 is
    // two spaces, 21 characters and the newline.
    char* reason = companion_failure_reason(c.output, c.length);
    EXPECT_EQ(reason, c.reason);
    g_free(reason);
  }
}

}  // namespace
