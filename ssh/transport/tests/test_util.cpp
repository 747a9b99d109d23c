/*
 * Turns SSH test data between its text and binary forms, checks signatures with the transport's
 * own host-key verifiers, and runs external programs. A public key line goes through the base64
 * decoder to become the blob that the signature check loads. The signature check reports problems
 * in its returned assertion result, while the decoder and the command runners record a non-fatal
 * gtest failure and still return what they have.
 */
#include "ssh/transport/tests/test_util.h"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "ssh/transport/crypto.h"
#include "ssh/transport/hostkey.h"
#include "tests/support/test_env.h"

namespace ivrel::ssh_test {

Bytes random_bytes(size_t n) {
  Bytes b(n);
  // An empty vector's data() may be null, so the generator is not called for zero bytes.
  if (n) ssh_crypto_random(b.data(), n);
  return b;
}

std::string last_error(SshTransport* t) {
  char* msg = nullptr;
  // With copy false the text still belongs to the transport; returning it as std::string makes the
  // copy, so nothing has to be freed.
  ssh_transport_last_error(t, &msg, nullptr, false);
  return msg;
}

std::string current_user() { return ivrel::test::current_user_name(); }

ivrel::test::SshdOptions sshd_with(std::vector<std::pair<std::string, std::string>> overrides) {
  ivrel::test::SshdOptions o;
  o.overrides = std::move(overrides);
  o.log_level = "ERROR";
  return o;
}

std::string base64_encode(const Bytes& data) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. Four bytes give 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

Bytes base64_decode(const std::string& text) {
  // EVP_DecodeBlock writes three bytes for every four characters: "QQ==" decodes to 41 00 00, and
  // the two padding signs then remove two bytes, leaving 41.
  Bytes out(3 * (text.size() / 4) + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  EXPECT_GE(n, 0) << "bad base64: " << text;
  out.resize(n < 0 ? 0 : size_t(n));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

Bytes blob_of_public_line(const std::string& line) {
  std::istringstream fields(line);
  std::string type, b64;
  // Extraction stops at white space, so a trailing key comment is never read.
  fields >> type >> b64;
  return base64_decode(b64);
}

::testing::AssertionResult signature_verifies(const std::string& algorithm, const Bytes& public_blob,
                                              const Bytes& signature, const Bytes& data) {
  const HostKeyMethod* method = method_named(ssh_hostkey_methods(), algorithm);
  if (!method || !method->init_from_blob || !method->verify)
    return ::testing::AssertionFailure() << "no verifier for " << algorithm;
  TransportPtr t = make_transport();
  void* key = nullptr;
  if (method->init_from_blob(t.get(), public_blob.data(), public_blob.size(), &key) != 0)
    return ::testing::AssertionFailure() << algorithm << ": public blob refused";
  // The verifier takes the algorithm name and the signature as two length-prefixed strings, so the
  // name is put back in front of the inner signature.
  Bytes wrapped;
  put_string(wrapped, algorithm);
  put_string(wrapped, signature);
  int rc = method->verify(t.get(), wrapped.data(), wrapped.size(), data.data(), data.size(), &key);
  // The key is released before rc is looked at, so a failed verification does not leak it.
  method->destroy(t.get(), &key);
  if (rc != 0) return ::testing::AssertionFailure() << algorithm << ": signature does not verify";
  return ::testing::AssertionSuccess();
}

std::string run_python(const std::string& script, const std::string& input) {
  ivrel::test::TempDir dir("ivrel-py-");
  // Passing the script as a file keeps its quotes and newlines away from the shell that runs the
  // command line.
  ivrel::test::write_file(dir.file("script.py"), script);
  ivrel::test::write_file(dir.file("input"), input);
  int status = 0;
  std::string out =
      ivrel::test::run_capture("/usr/bin/python3 " + dir.file("script.py") + " < " + dir.file("input"), &status);
  // WEXITSTATUS only means something after a normal exit, hence WIFEXITED first. ASSERT_TRUE would
  // not compile in a function that returns a value.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed: " << out;
  return out;
}

std::string run_checked(const std::string& command) {
  int status = 0;
  std::string out = ivrel::test::run_capture(command, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

}  // namespace ivrel::ssh_test
