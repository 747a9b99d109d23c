/*
 * Feeds built bridge scripts to real shells and turns PowerShell command lines back into readable
 * text. run_script settles the shells, joins the script's own input with the test's data and
 * leaves the process work to run_with_input, which passes input and output through files in a
 * temporary directory. powershell_script starts no process: it undoes the Base64 and UTF-16LE
 * layers and hands back UTF-8.
 */
#include "ssh/bridge/tests/script_run.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ssh/core/context.h"
#include "tests/support/test_env.h"

namespace ivrel::bridge_test {

const std::vector<std::string> kLoginShells = {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish",
                                               "/usr/bin/tcsh"};
const std::vector<std::string> kInterpreters = {"/bin/dash", "/bin/bash"};

Ran run_with_input(const std::vector<std::string>& argv, const std::string& input, const RunOptions& options) {
  test::TempDir io("ivrel-script-run-");
  test::write_file(io.file("in"), input);
  // Input and both outputs are files rather than pipes, so a child that writes a lot before it
  // reads cannot block against this process.
  int in = open(io.file("in").c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open the input file");
  test::Subprocess::Options o;
  o.argv = argv;
  o.env_set = options.env_set;
  o.env_unset = options.env_unset;
  o.uid = options.uid;
  o.gid = options.gid;
  o.cwd = options.cwd;
  o.stdin_fd = in;
  o.stdout_path = io.file("out");
  o.stderr_path = io.file("err");
  test::Subprocess process(o);
  close(in);
  Ran ran;
  auto status = process.wait(std::chrono::seconds(60));
  // Without a status the wait ran out and ran.status stays -1; a child killed by SIGKILL gives 128
  // + 9 = 137.
  if (status) {
    if (WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) ran.status = 128 + WTERMSIG(*status);
  }
  ran.out = test::read_file(io.file("out"));
  ran.err = test::read_file(io.file("err"));
  return ran;
}

Ran run_script(const BridgeScript& script, const std::string& data, const std::string& login_shell,
               const std::string& interpreter, const RunOptions& options) {
  std::string command(script.command, script.command_length);
  if (!interpreter.empty()) {
    size_t at = command.find("/bin/sh");
    // Only the first /bin/sh is swapped, its 7 characters for the interpreter's path; a command
    // without one runs unchanged.
    if (at != std::string::npos) command.replace(at, 7, interpreter);
  }
  std::string input = script.input ? std::string(script.input, script.input_length) : std::string();
  return run_with_input({login_shell, "-c", command}, input + data, options);
}

std::optional<std::string> powershell_script(const std::string& line) {
  static const std::string kPrefix =
      "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
      "-OutputFormat Text -EncodedCommand ";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string encoded = line.substr(kPrefix.size());
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string bytes(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < encoded.size() && encoded[encoded.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: ZABpAA== decodes to n
  // = 6, and its two '=' leave 4 bytes, the text "di".
  bytes.resize(static_cast<size_t>(n) - padding);
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    // A high surrogate takes the next unit with it: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600, written below as F0 9F 98 80. The i + 3 bound keeps that second read inside the
    // buffer.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (unit < 0x80) {
      text += static_cast<char>(unit);
    } else if (unit < 0x800) {
      text += static_cast<char>(0xC0 | unit >> 6);
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      text += static_cast<char>(0xE0 | unit >> 12);
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | unit >> 18);
      text += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return text;
}

std::string upload_token() {
  // The result is heap memory that has to be freed here, so it is copied into a string first.
  char* hex = ssh_context_random_hex(16, nullptr);
  if (!hex) throw std::runtime_error("no random token");
  std::string token(hex);
  std::free(hex);
  return token;
}

std::optional<std::string> packaged_helper(const std::string& name) {
  std::string path = test::bin_dir() + "/helpers/" + name;
  // Tested first so that a file that cannot be read gives nullopt rather than contents.
  if (access(path.c_str(), R_OK) != 0) return std::nullopt;
  return test::read_file(path);
}

}  // namespace ivrel::bridge_test
