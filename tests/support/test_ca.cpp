/*
 * Makes certificate authorities and the server certificates they sign by running the openssl
 * command, and keeps each result in cached_dir. A CA has a cache entry of its own, settled before
 * the maker of a host's entry runs, because signing reads the CA's key and certificate. The host's
 * entry then gets a copy of the CA certificate, so one directory serves both ends of a TLS
 * connection.
 */
#include "tests/support/test_ca.h"

#include <stdexcept>
#include <vector>

#include "tests/support/test_env.h"

namespace ivrel::test {
namespace {

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// A throw here inside a cached_dir maker discards the temporary directory, so a failed openssl run
// leaves no entry behind.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_command(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
}

const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

std::string ca_dir(const std::string& ca) {
  return cached_dir("tls-ca-" + ca, [&](const std::string& dir) {
    std::vector<std::string> args = {"req",     "-x509",
                                     "-days",   "3650",
                                     "-subj",   "/CN=Ivrel Vesk " + ca + " CA",
                                     "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                     "-keyout", dir + "/ca.key",
                                     "-out",    dir + "/ca.pem"};
    // The key options go in after "req", which must stay the first argument as openssl's
    // subcommand.
    args.insert(args.begin() + 1, kEcKey.begin(), kEcKey.end());
    openssl(args);
  });
}

}  // namespace

std::string test_tls_certificates(const std::string& host, const std::string& ca) {
  std::string authority = ca_dir(ca);
  return cached_dir("tls-" + ca + "-" + host, [&](const std::string& dir) {
    std::vector<std::string> request = {"req",  "-subj",          "/CN=" + host, "-keyout", dir + "/host.key",
                                        "-out", dir + "/host.csr"};
    request.insert(request.begin() + 1, kEcKey.begin(), kEcKey.end());
    openssl(request);
    write_file(dir + "/host.ext",
               "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", 0644);
    // The serial file lies in the host's own directory, so parallel signings by one CA do not
    // share it.
    openssl({"x509", "-req", "-days", "3650", "-in", dir + "/host.csr", "-CA", authority + "/ca.pem", "-CAkey",
             authority + "/ca.key", "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-extfile", dir + "/host.ext",
             "-out", dir + "/host.pem"});
    write_file(dir + "/ca.pem", read_file(authority + "/ca.pem"), 0644);
  });
}

void trust_test_ca(const std::string& ca) {
  std::string system = read_file(kBundle);
  // A PEM header must start its own line.
  if (!system.empty() && system.back() != '\n') system += "\n";
  write_file(kBundle, system + read_file(ca_dir(ca) + "/ca.pem"), 0644);
}

}  // namespace ivrel::test
