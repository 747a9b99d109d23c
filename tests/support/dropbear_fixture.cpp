/*
 * Runs a dropbear server on a loopback port with host keys made by dropbearkey, and gives tests
 * the known_hosts entries to match. The constructor collects the keys first, then lets
 * start_on_free_port pick the port and launch the server, and finds out from the log file when it
 * is listening. The known_hosts lines combine that port with the stored keys, so they are valid
 * only for this instance.
 */
#include "tests/support/dropbear_fixture.h"

#include <sstream>
#include <stdexcept>

namespace ivrel::test {

namespace {

std::vector<std::string> dropbearkey_type_args(KeyType t) {
  switch (t) {
    case KeyType::kEd25519:
      return {"-t", "ed25519"};
    case KeyType::kEcdsa256:
      return {"-t", "ecdsa", "-s", "256"};
    case KeyType::kEcdsa384:
      return {"-t", "ecdsa", "-s", "384"};
    case KeyType::kEcdsa521:
      return {"-t", "ecdsa", "-s", "521"};
    case KeyType::kRsa2048:
      return {"-t", "rsa", "-s", "2048"};
    case KeyType::kRsa3072:
      return {"-t", "rsa", "-s", "3072"};
  }
  return {};
}

}  // namespace

KeyFile dropbear_host_key(KeyType type) {
  std::string dir = cached_dir("dropbear-host/" + key_type_name(type), [type](const std::string& d) {
    std::vector<std::string> argv = {"dropbearkey"};
    for (const auto& a : dropbearkey_type_args(type)) argv.push_back(a);
    argv.insert(argv.end(), {"-f", d + "/key"});
    std::string out;
    if (run_command(argv, &out) != 0) throw std::runtime_error("dropbearkey failed: " + out);
    // The key file is in Dropbear's own format, so the public half is obtained by having
    // dropbearkey print it.
    if (run_command({"dropbearkey", "-y", "-f", d + "/key"}, &out) != 0) {
      throw std::runtime_error("dropbearkey -y failed: " + out);
    }
    // "Public key portion is:\n<alg> <blob> <comment>\nFingerprint: ..."
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // The algorithm name opens the wanted line: "ssh-" covers ssh-ed25519 and ssh-rsa, "ecdsa-"
      // covers names such as ecdsa-sha2-nistp256.
      if (line.rfind("ssh-", 0) == 0 || line.rfind("ecdsa-", 0) == 0) break;
    }
    if (line.empty()) throw std::runtime_error("no public key in dropbearkey output: " + out);
    write_file(d + "/key.pub", line + "\n", 0644);
  });
  KeyFile k;
  k.variant = {type};
  k.path = dir + "/key";
  k.public_path = dir + "/key.pub";
  std::istringstream words(read_file(k.public_path));
  // Takes the first two words only, so the comment that dropbearkey appends does not get into
  // public_line.
  words >> k.algorithm >> k.public_blob;
  k.public_line = k.algorithm + " " + k.public_blob;
  fill_fingerprints(k);
  return k;
}

DropbearFixture::DropbearFixture(DropbearOptions options) : options_(std::move(options)) {
  log_path_ = dir_.file("dropbear.log");
  // Created ahead of the launch, so the readiness check can read it before dropbear has written
  // anything.
  write_file(log_path_, "", 0644);
  for (KeyType t : options_.host_key_types) host_keys_.push_back(dropbear_host_key(t));
  auto start = [this](int port) {
    Subprocess::Options o;
    // With -F dropbear stays in the foreground, so server_ tracks the server itself and not a
    // parent that exits. With -E its messages go to stderr and so into the log that the readiness
    // check searches.
    o.argv = {"dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(port), "-P", dir_.file("dropbear.pid")};
    for (const auto& k : host_keys_) o.argv.insert(o.argv.end(), {"-r", k.path});
    if (options_.disable_password) o.argv.push_back("-s");
    if (options_.disable_root_password) o.argv.push_back("-g");
    o.argv.insert(o.argv.end(), options_.extra_args.begin(), options_.extra_args.end());
    o.stderr_path = log_path_;
    return Subprocess(o);
  };
  // Dropbear logs "Not backgrounding" once its sockets listen.
  auto ready = [this](int) { return log().find("Not backgrounding") != std::string::npos; };
  port_ = start_on_free_port(server_, start, ready, [this] { return log(); });
}

DropbearFixture::~DropbearFixture() { stop(); }

std::string DropbearFixture::log() const { return read_file(log_path_); }

std::string DropbearFixture::known_hosts_line(KeyType type) const {
  for (const auto& k : host_keys_) {
    if (k.variant.type == type) return "[127.0.0.1]:" + std::to_string(port_) + " " + k.algorithm + " " + k.public_blob;
  }
  throw std::out_of_range("dropbear has no host key of type " + key_type_name(type));
}

void DropbearFixture::write_known_hosts(const std::string& path) const {
  std::string out;
  for (const auto& k : host_keys_) out += known_hosts_line(k.variant.type) + "\n";
  write_file(path, out, 0644);
}

std::vector<pid_t> DropbearFixture::stop() {
  if (stopped_) return {};
  // Set before the processes are stopped, so the destructor does nothing after an explicit stop.
  stopped_ = true;
  return wait_pids_gone(stop_tree(server_));
}

}  // namespace ivrel::test
