// The companion setup against a release host on loopback (release-host and
// release_server.py: TLS with a test CA that these tests add to the wine
// prefix's trusted roots, and a stand-in installer signed as the expected
// publisher, unsigned, tampered, or by other names). Wine checks an
// Authenticode digest and the signer but neither chain trust nor revocation,
// so those are not claimed here. Wine always runs elevated and runs no
// tasks: the ordinary-user path is chosen through the elevation seam, and the
// task path runs against a stand-in, beside one run against wine's own Task
// Scheduler.
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <oleauto.h>
#include <wincrypt.h>

#include <fstream>
#include <map>
#include <sstream>

#include "bridge-windows/tests/win_test_rig.h"
#include "bridge-windows/win_setup.h"

namespace ivrel::win_test {
namespace {

// The tests compare these texts whole with what install() returns, so a change of wording in the
// setup has to be made here too.
const std::string kSignature = "Ivrel Dazi setup does not have a trusted signature from the expected publisher.";
const std::string kIncomplete = "Ivrel Dazi setup download is empty or incomplete.";
const std::string kNotAvailable = "Ivrel Dazi setup is not available from localhost.";
const std::string kTimedOut = "Ivrel Dazi setup timed out.";
const std::wstring kArguments = L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-";

// An absent file and an empty one both read as "", so tests can take an empty log to mean the
// installer wrote nothing. Sharing write access lets the log be read while another process still
// has it open for writing.
std::string read_text(const std::wstring& path) {
  WinHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return {};
  std::string text;
  char buffer[4096];
  // At the end of a file ReadFile succeeds with a count of 0, so both the result and the count end
  // the loop.
  DWORD n = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

// True for a directory as well as a file.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring fixture(const std::wstring& name) { return std::wstring(IVREL_RELEASE_FIXTURES) + L"\\" + name; }

// The test CA joins the prefix's trusted roots before this process makes its
// first TLS connection (the chain engine reads the roots once).
void trust_release_ca() {
  std::string der = read_text(fixture(L"ca.der"));
  // ASSERT returns from this function only, which is why it has to return void.
  ASSERT_FALSE(der.empty()) << "no release fixtures: the release_start test sets them up";
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  ASSERT_NE(store, nullptr);
  // Replacing an existing entry lets this run again without an error: every suite derived from
  // CompanionSetup calls it once, and the prefix may still hold the certificate from an earlier
  // run.
  EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                               nullptr));
  CertCloseStore(store, 0);
}

// The file holds pairs of a name and a port parted by white space, so "signed 40001" becomes
// ports["signed"] = 40001. Reading stops at the first pair that does not parse, and an absent file
// gives an empty map.
std::map<std::string, uint16_t> release_ports() {
  std::map<std::string, uint16_t> ports;
  std::istringstream lines(read_text(fixture(L"ports")));
  std::string name;
  unsigned port = 0;
  while (lines >> name >> port) ports[name] = static_cast<uint16_t>(port);
  return ports;
}

// The text keeps its braces and is 38 characters plus the null, so 64 is ample.
std::wstring guid_text(const GUID& id) {
  wchar_t text[64];
  StringFromGUID2(id, text, 64);
  return text;
}

// Gives "" for a variable that is unset, empty or too long. On a fit the API returns the length
// without the null, at most 1023 here; otherwise it returns the size it needs, which is 1024 or
// more.
std::wstring environment(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

// Shared ground for the setup tests. A test calls options() first, which picks a new staging id
// and clears the log, then install(), then looks at staging_ and the log. Since every options()
// call replaces id_ and staging_, these describe the latest one only.
class CompanionSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trust_release_ca(); }

  void SetUp() override {
    ports_ = release_ports();
    // Without ports, at() in options() would throw in every test; this names the cause once.
    ASSERT_FALSE(ports_.empty());
    // An ordinary user's staging goes to this test's own temporary directory.
    saved_tmp_ = environment(L"TMP");
    // GetTempPathW looks at TMP before other variables, so this steers the ordinary path.
    SetEnvironmentVariableW(L"TMP", win_util_utf8_to_wide(temp_.path()).c_str());
    log_ = win_util_utf8_to_wide(temp_.file("installer.log"));
    SetEnvironmentVariableW(L"IVREL_TEST_INSTALLER_LOG", log_.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"TMP", saved_tmp_.c_str());
    // Cleared so that a later test in this process does not inherit an exit code or a delay.
    for (const wchar_t* name :
         {L"IVREL_TEST_INSTALLER_LOG", L"IVREL_TEST_INSTALLER_SLEEP_MS", L"IVREL_TEST_INSTALLER_EXIT"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }

  // The release options pointed at one answer of the loopback host, with a
  // staging name the test knows.
  WinSetupOptions options(const std::string& answer, bool elevated = false) {
    WinSetupOptions o = win_setup_release_options();
    o.host = L"localhost";
    // at() throws for an answer the host does not list, so a misspelt name cannot pass as port 0.
    o.port = ports_.at(answer);
    o.elevated = elevated;
    CoCreateGuid(&id_);
    o.staging_id = id_;
    // The expected path is worked out here on its own, so the tests check where the setup stages:
    // under ProgramData when elevated, else under the temporary directory.
    std::wstring base = elevated ? environment(L"ProgramData") : win_util_utf8_to_wide(temp_.path());
    staging_ = base + L"\\IvrelDazi-Setup-" + guid_text(id_);
    // An empty log after install() then speaks for this run, not for an earlier one in the same
    // test.
    DeleteFileW(log_.c_str());
    return o;
  }

  // Success gives "" and a failure gives its message, so one comparison covers both.
  std::string install(const WinSetupOptions& o) {
    return failure_of([&] { win_setup_install_companion(o); });
  }
  std::string installer_log() { return read_text(log_); }

  TempDir temp_;
  std::wstring saved_tmp_;
  std::wstring log_;
  std::map<std::string, uint16_t> ports_;
  GUID id_{};
  std::wstring staging_;
};

TEST_F(CompanionSetup, RunsTheVerifiedInstallerFromItsStagingAndRemovesIt) {
  WinSetupOptions o = options("signed");
  EXPECT_EQ(install(o), "");
  std::string staging = win_util_wide_to_utf8(staging_);
  std::string log = installer_log();
  // The whole command line is matched, up to the line end: the program path in quotes, then the
  // switches, with nothing after them.
  EXPECT_NE(log.find("command \"" + staging + "\\setup.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("directory " + staging + "\n"), std::string::npos) << log;
  // The setup holds its file with read sharing only until the installer ends.
  EXPECT_NE(log.find("write-self 32\n"), std::string::npos) << log;
  EXPECT_NE(log.find("finished\n"), std::string::npos) << log;
  EXPECT_FALSE(exists(staging_));
}

TEST_F(CompanionSetup, RefusedDownloadsRunNothingAndLeaveNothing) {
  struct Case {
    std::string answer;
    std::string failure;
  } cases[] = {
      {"unsigned", kSignature},        {"tampered", kSignature},
      {"other-publisher", kSignature}, {"publisher-case", kSignature},  // the same name in capitals is another signer
      {"redirect", kNotAvailable},                                      // not followed
      {"missing", kNotAvailable},      {"empty", kIncomplete},
      {"short", kIncomplete},  // half the announced length, then the end
  };
  for (const auto& c : cases) {
    // options() has to run first, because it sets the staging_ and clears the log that the next
    // two checks use.
    EXPECT_EQ(install(options(c.answer)), c.failure) << c.answer;
    EXPECT_EQ(installer_log(), "") << c.answer;
    EXPECT_FALSE(exists(staging_)) << c.answer;
  }
}

TEST_F(CompanionSetup, InstallerFailureAndTheTimeLimit) {
  SetEnvironmentVariableW(L"IVREL_TEST_INSTALLER_EXIT", L"3");
  EXPECT_EQ(install(options("signed")),
            "Ivrel Dazi setup failed. Run the installer locally to view its error details.");
  // The installer got to its end, so the failure above comes from its exit code 3 and not from a
  // failed start.
  EXPECT_NE(installer_log().find("finished\n"), std::string::npos);
  EXPECT_FALSE(exists(staging_));

  // Still running at the limit: stopped, and its directory removed.
  SetEnvironmentVariableW(L"IVREL_TEST_INSTALLER_EXIT", nullptr);
  // The installer would sleep for 60 s, so returning within 10 s under a limit of 3 s means the
  // setup did not wait for it.
  SetEnvironmentVariableW(L"IVREL_TEST_INSTALLER_SLEEP_MS", L"60000");
  WinSetupOptions o = options("signed");
  o.time_limit_ms = 3000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install(o), kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::string log = installer_log();
  EXPECT_EQ(log.find("finished"), std::string::npos) << log;
  // Skips the four characters of "pid "; stoul stops at the first character that is not a digit.
  DWORD pid = static_cast<DWORD>(std::stoul(log.substr(log.find("pid ") + 4)));
  // A process that is entirely gone can no longer be opened, which is as good as ended. If it
  // opens, a wait of 0 ms only asks whether it has ended.
  WinHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (process.valid()) {
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0) << "installer still runs";
  }
  EXPECT_FALSE(exists(staging_));
}

TEST_F(CompanionSetup, SlowDownloadStopsAtTheTimeLimit) {
  WinSetupOptions o = options("slow");
  o.time_limit_ms = 2000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install(o), kTimedOut);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the limit ended the download and not some early error; it leaves
  // 100 ms for timer differences.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s);
  EXPECT_FALSE(exists(staging_));
}

TEST_F(CompanionSetup, StagingIsCreateOnlyAndHeldWithItsInstaller) {
  // A directory already there is someone else's: refused, and left alone.
  WinSetupOptions taken = options("signed");
  // options() only chose the name, so the test can take the directory before the setup tries to
  // create it.
  ASSERT_TRUE(CreateDirectoryW(staging_.c_str(), nullptr));
  write_file(win_util_wide_to_utf8(staging_ + L"\\mine.txt"), "mine");
  EXPECT_EQ(install(taken), "Could not create setup staging.");
  EXPECT_EQ(read_text(staging_ + L"\\mine.txt"), "mine");
  // RemoveDirectoryW takes only an empty directory, so the file goes first. The setup left both in
  // place, and the test has to clear them.
  DeleteFileW((staging_ + L"\\mine.txt").c_str());
  RemoveDirectoryW(staging_.c_str());

  // Between the check and the run, nobody can change, replace or move what
  // was checked.
  WinSetupOptions o = options("signed");
  std::map<std::string, DWORD> refused;
  // The hook gets the installer's path and tries four ways to tamper with it. It captures by
  // reference, so staging_ is the one from the second options() call.
  o.before_run = [&](const std::wstring& setup) {
    EXPECT_EQ(setup, staging_ + L"\\setup.exe");
    // Reads the last error before another API call can overwrite it; 0 means the attempt got
    // through.
    auto error_of = [](bool ok) { return ok ? DWORD{0} : GetLastError(); };
    // This handle offers every kind of sharing, so a sharing refusal can come only from a handle
    // that is already open.
    WinHandle writer(CreateFileW(setup.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
    refused["write"] = error_of(writer.valid());
    refused["delete"] = error_of(DeleteFileW(setup.c_str()));
    refused["replace"] = error_of(MoveFileExW(setup.c_str(), (setup + L".old").c_str(), MOVEFILE_REPLACE_EXISTING));
    refused["move staging"] = error_of(MoveFileW(staging_.c_str(), (staging_ + L"-moved").c_str()));
  };
  EXPECT_EQ(install(o), "");
  // 32 is ERROR_SHARING_VIOLATION. Comparing the whole map also fails the test if the hook was not
  // called, as the map would then be empty.
  EXPECT_EQ(refused,
            (std::map<std::string, DWORD>{{"delete", 32}, {"move staging", 32}, {"replace", 32}, {"write", 32}}));
  EXPECT_NE(installer_log().find("finished\n"), std::string::npos);
  EXPECT_FALSE(exists(staging_));
  EXPECT_FALSE(exists(staging_ + L"-moved"));
}

// GetTempPathW reports the size it needs, not a path, when its buffer is too
// small; wine caps the path instead, so the report is played here.
DWORD WINAPI temp_path_fits(DWORD size, LPWSTR buffer) {
  // The path has five characters; on success GetTempPathW returns the length without the null.
  wcscpy_s(buffer, size, L"C:\\t\\");
  return 5;
}
DWORD WINAPI temp_path_fails(DWORD, LPWSTR) { return 0; }
// Leaves the buffer untouched, so a caller that believed the count would read characters nobody
// wrote.
DWORD WINAPI temp_path_needs_more(DWORD, LPWSTR) { return 300; }
// The smallest size that reports a buffer as too small.
DWORD WINAPI temp_path_needs_one_more(DWORD size, LPWSTR) { return size + 1; }
// A path that fits returns at most size - 1, so a count equal to size must be refused too. The
// buffer has no null here, and reading it as a string would run past its end.
DWORD WINAPI temp_path_fills_the_buffer(DWORD size, LPWSTR buffer) {
  wmemset(buffer, L'a', size);
  return size;
}

TEST_F(CompanionSetup, TemporaryDirectoryThatDoesNotFitIsAFailure) {
  const std::string failure = "Could not locate the setup staging directory.";
  EXPECT_EQ(win_util_wide_to_utf8(win_setup_temp_directory(temp_path_fits)), "C:\\t\\");
  for (auto* call : {temp_path_fails, temp_path_needs_more, temp_path_needs_one_more, temp_path_fills_the_buffer}) {
    EXPECT_EQ(failure_of([&] { win_setup_temp_directory(call); }), failure);
  }
  // 293 characters, beyond MAX_PATH (260). This takes the same failure through the whole setup,
  // with the real call.
  std::wstring long_path = L"C:\\" + std::wstring(290, L'a');
  SetEnvironmentVariableW(L"TMP", long_path.c_str());
  EXPECT_EQ(install(options("signed")), failure);
  EXPECT_EQ(installer_log(), "");
}

// Supported machines give a word and the others throw; the message lands in the same variable, so
// one table covers both. It needs no release host.
TEST(CompanionSetupArchitecture, WordsOfTheMachine) {
  struct Case {
    WORD architecture;
    std::string word;
  } cases[] = {
      {PROCESSOR_ARCHITECTURE_AMD64, "x64"},
      {PROCESSOR_ARCHITECTURE_ARM64, "arm64"},
      {PROCESSOR_ARCHITECTURE_INTEL, "x86"},
      {PROCESSOR_ARCHITECTURE_ARM, "Ivrel Dazi does not support this Windows architecture."},
      {PROCESSOR_ARCHITECTURE_IA64, "Ivrel Dazi does not support this Windows architecture."},
      {PROCESSOR_ARCHITECTURE_UNKNOWN, "Ivrel Dazi does not support this Windows architecture."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = win_setup_architecture_word(c.architecture);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.word) << c.architecture;
  }
}

// Two downloads of 256 MiB: their own suite, so they run beside the others.
class CompanionSetupLimit : public CompanionSetup {};

TEST_F(CompanionSetupLimit, DownloadLimitIsExact) {
  // The file has no valid signature, so a signature failure proves that the download passed the
  // size check. One that is too large fails earlier, with its own message.
  EXPECT_EQ(install(options("at-limit")), kSignature) << "the limit itself is accepted";
  EXPECT_FALSE(exists(staging_));
  EXPECT_EQ(install(options("over-limit")), "Ivrel Dazi setup exceeds the download limit.");
  EXPECT_FALSE(exists(staging_));
}

// ---- the elevated path: a one-time task for the signed-in user

struct FakeSetup {
  std::string register_failure;  // thrown by register_task when set
  bool run_ok = true;
  // Needs at least one entry, even in a case that never polls, because refresh() takes size() - 1.
  std::vector<std::pair<HRESULT, TASK_STATE>> polls;  // the last one repeats
  bool last_known = true;
  LONG last = 0;

  std::vector<SetupTaskSpec> registered;
  int removals = 0;
  int refreshes = 0;
  DWORD write_while_running = 0;  // error of opening the installer for writing meanwhile
};

// Plays the Task Scheduler from a script and starts nothing. Script and records live in a
// FakeSetup outside it, because the setup owns the service and the test reads the records after
// install() returns.
class FakeSetupService : public SetupTaskService {
 public:
  explicit FakeSetupService(FakeSetup& setup) : setup_(setup) {}
  void register_task(const SetupTaskSpec& setup_task) override {
    // Throws before recording, so registered stays empty when registration fails.
    if (!setup_.register_failure.empty()) throw std::runtime_error(setup_.register_failure);
    setup_.registered.push_back(setup_task);
  }
  bool run() override { return setup_.run_ok; }
  HRESULT refresh(TASK_STATE* state) override {
    // With two polls, calls one, two and three read entries 0, 1 and 1.
    size_t i = std::min<size_t>(setup_.refreshes++, setup_.polls.size() - 1);
    // Tries to open the registered program for writing at each poll, so register_task must have
    // come first. Only the latest outcome is kept.
    WinHandle writer(CreateFileW(setup_.registered.back().program.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
    setup_.write_while_running = writer.valid() ? 0 : GetLastError();
    *state = setup_.polls[i].second;
    return setup_.polls[i].first;
  }
  bool last_result(LONG* result) override {
    *result = setup_.last;
    return setup_.last_known;
  }
  void remove() noexcept override { setup_.removals++; }

 private:
  FakeSetup& setup_;
};

class CompanionSetupElevated : public CompanionSetup {};

// Each case scripts the task's course and names the failure and the number of removals expected. A
// task that is no longer running counts as ended, and its last result then decides.
TEST_F(CompanionSetupElevated, RunsATaskForTheDesktopUser) {
  const std::string sign_in = "Sign in to the Windows desktop before installing Ivrel Dazi.";
  const std::string failed =
      "Ivrel Dazi setup failed. Sign in to the Windows desktop and run the installer locally to view its error "
      "details.";
  const std::pair<HRESULT, TASK_STATE> running{S_OK, TASK_STATE_RUNNING}, queued{S_OK, TASK_STATE_QUEUED},
      ready{S_OK, TASK_STATE_READY}, ended{SCHED_E_TASK_NOT_RUNNING, TASK_STATE_UNKNOWN};
  struct Case {
    const char* what;
    FakeSetup setup;
    uint64_t time_limit_ms;
    std::string failure;
    // One removal for every registered task, however the run ends, and none when registration
    // itself failed.
    int removals;
  } cases[] = {
      {"runs to its end", {.polls = {queued, running, running, ready}}, WIN_SETUP_TIME_LIMIT_MS, "", 1},
      {"no longer running", {.polls = {running, ended}}, WIN_SETUP_TIME_LIMIT_MS, "", 1},
      {"no desktop session", {.run_ok = false, .polls = {ready}}, WIN_SETUP_TIME_LIMIT_MS, sign_in, 1},
      {"installer failed", {.polls = {ready}, .last = 1}, WIN_SETUP_TIME_LIMIT_MS, failed, 1},
      {"result unknown", {.polls = {ready}, .last_known = false}, WIN_SETUP_TIME_LIMIT_MS, failed, 1},
      {"progress unknown",
       {.polls = {running, {E_FAIL, TASK_STATE_UNKNOWN}}},
       WIN_SETUP_TIME_LIMIT_MS,
       "Could not check Ivrel Dazi setup progress.",
       1},
      {"still running", {.polls = {running}}, 1500, kTimedOut, 1},
      {"not registered",
       {.register_failure = "Could not register the ordinary-user setup task.", .polls = {ready}},
       WIN_SETUP_TIME_LIMIT_MS,
       "Could not register the ordinary-user setup task.",
       0},
  };
  std::string sid = current_user_sid();
  for (auto& c : cases) {
    WinSetupOptions o = options("signed", true);
    o.time_limit_ms = c.time_limit_ms;
    // The setup makes its service through this factory; the service writes into c.setup, which
    // outlives it.
    o.tasks = [&] { return std::make_unique<FakeSetupService>(c.setup); };
    EXPECT_EQ(install(o), c.failure) << c.what;
    EXPECT_EQ(c.setup.removals, c.removals) << c.what;
    EXPECT_FALSE(exists(staging_)) << c.what;
    // The fake runs nothing, so an entry here would mean the elevated setup had started the
    // installer itself.
    EXPECT_EQ(installer_log(), "") << c.what;
    if (c.setup.registered.empty()) continue;
    const SetupTaskSpec& setup_task = c.setup.registered[0];
    EXPECT_EQ(setup_task.name, L"IvrelDazi-Setup-" + guid_text(id_)) << c.what;
    EXPECT_EQ(win_util_wide_to_utf8(setup_task.user_sid), sid) << c.what;
    EXPECT_EQ(setup_task.program, staging_ + L"\\setup.exe") << c.what;
    EXPECT_EQ(setup_task.arguments, kArguments) << c.what;
    // Four minutes as an ISO 8601 duration. It is the same in the case with a limit of 1500 ms, so
    // the task's own limit does not follow time_limit_ms.
    EXPECT_EQ(setup_task.time_limit, L"PT4M") << c.what;
    // A task that could not be started is never polled, and the field would still hold its initial
    // 0.
    if (c.setup.refreshes > 0) {
      EXPECT_EQ(c.setup.write_while_running, 32u) << c.what;
    }
  }
}

// o.tasks is left as it is, so this goes through the real task service. The setup must fail with
// its own message and clear its staging.
TEST_F(CompanionSetupElevated, StopsCleanlyAtWinesLogonType) {
  WinSetupOptions o = options("signed", true);
  std::wstring name = L"IvrelDazi-Setup-" + guid_text(id_);
  EXPECT_EQ(install(o), "Could not configure ordinary-user setup.");
  EXPECT_FALSE(exists(staging_));

  // No task of that name was left behind.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ITaskService* service = nullptr;
  ITaskFolder* root = nullptr;
  IRegisteredTask* task = nullptr;
  VARIANT none;
  VariantInit(&none);
  ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             reinterpret_cast<void**>(&service)),
            S_OK);
  ASSERT_EQ(service->Connect(none, none, none, none), S_OK);
  // The interface takes BSTRs, which carry their length in front, so a plain wide literal will not
  // do.
  BSTR root_path = SysAllocString(L"\\");
  BSTR task_path = SysAllocString((L"\\" + name).c_str());
  ASSERT_EQ(service->GetFolder(root_path, &root), S_OK);
  // The HRESULT form of ERROR_FILE_NOT_FOUND. Any other failure would not prove that the task is
  // absent.
  EXPECT_EQ(root->GetTask(task_path, &task), HRESULT(0x80070002));
  if (task != nullptr) task->Release();
  SysFreeString(task_path);
  SysFreeString(root_path);
  // Interfaces must be released before CoUninitialize, which may unload the code behind them.
  root->Release();
  service->Release();
  CoUninitialize();
}

}  // namespace
}  // namespace ivrel::win_test
