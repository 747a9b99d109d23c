// WinHTTP download of the companion installer.
#include "bridge-windows/setup_download.h"

#include <winhttp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "bridge-windows/win_util.h"

namespace {

constexpr wchar_t kUserAgent[] = L"Ivrel Vesk Setup";
constexpr uint64_t kResolveMs = 15000;
constexpr uint64_t kConnectMs = 15000;
constexpr uint64_t kSendMs = 60000;
constexpr uint64_t kReceiveMs = 60000;
constexpr DWORD kReadBuffer = 65536;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

class Internet {
 public:
  explicit Internet(HINTERNET handle) : handle_(handle) {}
  ~Internet() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

class Download {
 public:
  explicit Download(const SetupDownload& settings) : settings_(settings) {}

  // WinHTTP's own time-outs, each cut to what is left of the setup's time,
  // before every call that waits.
  void limit_next_wait(HINTERNET handle) {
    uint64_t now = GetTickCount64();
    if (now >= settings_.deadline_ms) fail("Ivrel Dazi setup timed out.");
    uint64_t left = settings_.deadline_ms - now;
    auto cut = [&](uint64_t limit) { return static_cast<int>(std::min(limit, left)); };
    WinHttpSetTimeouts(handle, cut(kResolveMs), cut(kConnectMs), cut(kSendMs), cut(kReceiveMs));
  }

  // A wait that failed because the setup's time ran out says so.
  [[noreturn]] void fail_wait(const char* text) {
    if (GetTickCount64() >= settings_.deadline_ms) fail("Ivrel Dazi setup timed out.");
    fail(text);
  }

  void run(HANDLE file) {
    std::string host = win_util_wide_to_utf8(settings_.host);
    Internet session(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) fail("Could not initialize the Ivrel Dazi download.");
    limit_next_wait(session.get());
    Internet connection(WinHttpConnect(session.get(), settings_.host.c_str(), settings_.port, 0));
    if (!connection) fail("Could not connect to " + host + ".");

    Internet request(WinHttpOpenRequest(connection.get(), L"GET", settings_.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) fail("Could not request Ivrel Dazi setup.");
    // A redirect would lead to a host nobody chose.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
      fail("Ivrel Dazi download failed.");
    }
    limit_next_wait(request.get());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      fail_wait("Ivrel Dazi download failed.");
    }
    limit_next_wait(request.get());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) fail_wait("Ivrel Dazi download failed.");

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
        status != 200) {
      fail("Ivrel Dazi setup is not available from " + host + ".");
    }
    bool has_length = false;
    bool length_valid = false;
    uint64_t length = content_length(request.get(), &has_length, &length_valid);

    std::vector<char> buffer(kReadBuffer);
    uint64_t total = 0;
    for (;;) {
      // Only what has arrived is read: a read that waits to fill its buffer
      // from a server sending a byte at a time would never see the deadline.
      limit_next_wait(request.get());
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request.get(), &available)) fail_wait("Ivrel Dazi download was interrupted.");
      if (available == 0) break;
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), buffer.data(), std::min(available, kReadBuffer), &got)) {
        fail_wait("Ivrel Dazi download was interrupted.");
      }
      if (got == 0) break;
      total += got;
      if (total > settings_.limit) fail("Ivrel Dazi setup exceeds the download limit.");
      write_whole(file, buffer.data(), got);
    }
    // WinHTTP ends a body cut short by the server like a whole one: only its
    // announced length tells them apart.
    if (total == 0 || (has_length && (!length_valid || total != length)) || !FlushFileBuffers(file)) {
      fail("Ivrel Dazi setup download is empty or incomplete.");
    }
  }

 private:
  static uint64_t content_length(HINTERNET request, bool* present, bool* valid) {
    wchar_t text[32];
    DWORD size = sizeof text;
    *present = false;
    *valid = false;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      // A header too long for any real length is present all the same.
      *present = GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND;
      return 0;
    }
    *present = true;
    size_t count = size / sizeof(wchar_t);
    if (count == 0 || count > 19) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < count; i++) {
      if (text[i] < L'0' || text[i] > L'9') return 0;
      value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    }
    *valid = true;
    return value;
  }

  static void write_whole(HANDLE file, const char* data, DWORD length) {
    DWORD written = 0;
    if (!WriteFile(file, data, length, &written, nullptr) || written != length) {
      fail("Could not save Ivrel Dazi setup.");
    }
  }

  const SetupDownload& settings_;
};

}  // namespace

void setup_download(const SetupDownload& download, HANDLE file) { Download(download).run(file); }
