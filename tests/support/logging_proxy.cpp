#include "tests/support/logging_proxy.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace ivrel::test {

namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
  }
  return out;
}

}  // namespace

std::string ProxyRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

LoggingProxy::LoggingProxy(LoggingProxyOptions options) : options_(std::move(options)) {
  chmod(dir_.path().c_str(), 0755);
  write_table();
  Subprocess::Options o;
  o.argv = {"/usr/bin/python3",
            source_dir() + "/tests/support/logging_proxy.py",
            "--socket",
            options_.socket_path,
            "--log",
            dir_.file("requests.log"),
            "--routes",
            dir_.file("routes.json"),
            "--user",
            options_.user,
            "--password",
            options_.password,
            "--ready",
            dir_.file("ready")};
  o.stdout_path = dir_.file("proxy.out");
  o.stderr_path = dir_.file("proxy.err");
  process_ = Subprocess(o);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       access(dir_.file("ready").c_str(), F_OK) != 0;) {
    if (!process_.running() || std::chrono::steady_clock::now() >= end) {
      std::string text = log();
      stop();
      throw std::runtime_error("logging proxy did not start:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LoggingProxy::~LoggingProxy() { stop(); }

void LoggingProxy::write_table() {
  std::string json = "{\"challenge_always\": " + std::string(challenge_always_ ? "true" : "false") + ", \"routes\": [";
  for (size_t i = 0; i < routes_.size(); ++i) {
    const ProxyRoute& r = routes_[i];
    json += i ? ",\n" : "\n";
    json += "{\"url\": " + json_string(r.url) + ", \"status\": " + std::to_string(r.status) + ", \"headers\": [";
    std::vector<std::pair<std::string, std::string>> headers = r.headers;
    if (!r.content_type.empty()) headers.insert(headers.begin(), {"Content-Type", r.content_type});
    for (size_t h = 0; h < headers.size(); ++h)
      json += (h ? ", [" : "[") + json_string(headers[h].first) + ", " + json_string(headers[h].second) + "]";
    json += "], \"body\": " + json_string(r.body) + "}";
  }
  json += "]}\n";
  // Replaced by rename: the proxy reads the table for every request.
  write_file(dir_.file("routes.json.tmp"), json, 0644);
  rename(dir_.file("routes.json.tmp").c_str(), dir_.file("routes.json").c_str());
}

void LoggingProxy::set_routes(const std::vector<ProxyRoute>& routes) {
  routes_ = routes;
  write_table();
}

void LoggingProxy::set_challenge_always(bool on) {
  challenge_always_ = on;
  write_table();
}

std::vector<ProxyRequest> LoggingProxy::requests() const {
  std::vector<ProxyRequest> out;
  std::istringstream in(read_file(dir_.file("requests.log")));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(unescape(line.substr(start, tab - start)));
    fields.push_back(unescape(line.substr(start)));
    if (fields.size() < 3) continue;
    ProxyRequest r{fields[0], fields[1], fields[2], {}};
    for (size_t i = 3; i < fields.size(); ++i) {
      size_t colon = fields[i].find(": ");
      if (colon != std::string::npos) r.headers.emplace_back(fields[i].substr(0, colon), fields[i].substr(colon + 2));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ProxyRequest> LoggingProxy::requests_for(const std::string& url) const {
  std::vector<ProxyRequest> out;
  for (auto& r : requests())
    if (r.target == url) out.push_back(r);
  return out;
}

bool LoggingProxy::wait_for(const std::function<bool(const ProxyRequest&)>& match,
                            std::chrono::milliseconds timeout) const {
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    for (const auto& r : requests())
      if (match(r)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool LoggingProxy::wait_for_target(const std::string& url, std::chrono::milliseconds timeout) const {
  return wait_for([&](const ProxyRequest& r) { return r.target == url; }, timeout);
}

std::string LoggingProxy::log() const { return read_file(dir_.file("proxy.out")) + read_file(dir_.file("proxy.err")); }

std::vector<pid_t> LoggingProxy::stop() {
  if (stopped_) return {};
  stopped_ = true;
  std::vector<pid_t> left = wait_pids_gone(stop_tree(process_));
  unlink(options_.socket_path.c_str());
  return left;
}

}  // namespace ivrel::test
