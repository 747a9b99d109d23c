// Starting a pipe's server through the task registered for it: the rows of
// activations.tsv, the open attempt's deadlines and lookups on a clock the
// test moves, with a stand-in for Task Scheduler (wine runs no tasks and
// reads no principals), the principal rules, and the calls wine does
// implement made against its Task Scheduler.
#include <windows.h>
// After windows.h.
#include <oleauto.h>

#include <memory>

#include "bridge-windows/activation_rows.h"
#include "bridge-windows/pipe_activation.h"
#include "bridge-windows/pipe_policy.h"
#include "bridge-windows/tests/win_test_rig.h"

namespace ivrel::win_test {
namespace {

// Expected failure texts, compared whole: a change of wording in the code under test fails the
// tests that use them.
const std::string kInvalidRow = "Invalid row in activations.tsv; expected pipe, tab, task path.";
const std::string kControl = "Invalid control character in activations.tsv.";
const std::string kAbsolute = "Task activation requires an absolute task path.";
const std::string kDuplicate = "Duplicate named pipe in activations.tsv.";
const std::string kNotElevated = "Named pipe activation requires a non-elevated interactive task for the current user.";
const std::string kOtherAccount = "Named pipe activation cannot run a task as another account.";
// Error 2 is ERROR_FILE_NOT_FOUND, what opening a pipe name without a server gives. The open
// attempts below end with it when the deadline passes and the pipe still does not exist, even
// after a task was run.
const std::string kMissing = "The named pipe app is unavailable (Windows error 2).";

TEST(ActivationRows, Table) {
  // The rows pin where the parser draws its lines. Pipe names are lowered but task paths keep
  // their case. Blank lines are skipped, and one carriage return before the line feed belongs to
  // the line ending, so in "\r\r\n" the first one is left over and counts as a control character.
  // A task path must begin with a backslash and must not end with one, which also rules out the
  // root folder alone.
  const std::string a = "\\\\.\\pipe\\a";
  struct Case {
    std::string content;
    std::string result;  // "pipe=task;..." in pipe order, or the failure text
  } cases[] = {
      {"", ""},
      {"\n\r\n\n", ""},
      {a + "\t\\T", "\\\\.\\pipe\\a=\\T;"},
      {"\\\\.\\PIPE\\A\t\\Folder\\Task\r\n\\\\.\\pipe\\b\t\\B\n", "\\\\.\\pipe\\a=\\Folder\\Task;\\\\.\\pipe\\b=\\B;"},
      {a + "\\T\n", kInvalidRow},
      {"\t" + a + "\t\\T\n", kInvalidRow},
      {a + "\t\n", kInvalidRow},
      {a + "\t\\T\t\n", kInvalidRow},
      {a + "\t\\T\tx\n", kInvalidRow},
      {a + "\t\\T\x0c\n", kControl},
      {a + "\t\\T\r\r\n", kControl},
      {a + "\x01\t\\T\n", kControl},
      {a + "\tFolder\\Task\n", kAbsolute},
      {a + "\t\\Folder\\\n", kAbsolute},
      {a + "\t\\\n", kAbsolute},
      {a + "\t\\T\n\\\\.\\pipe\\A\t\\U\n", kDuplicate},
      {"\\\\.\\pipe\\a b\t\\T\n", "Pipe names may contain letters, numbers, dots, hyphens, and underscores."},
      {"pipe\t\\T\n", "Enter a local named pipe path beginning with \\\\.\\pipe\\."},
      // One bad row spoils the file even after the row that was wanted.
      {a + "\t\\T\nbad\n", kInvalidRow},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The parser throws for the whole content, so a file with one bad row yields no rows and the
      // loop body is never entered.
      for (const auto& [pipe, task] : pipe_activation_parse_rows(c.content)) got += pipe + "=" + task + ";";
    } catch (const std::exception& e) {
      // The failure text takes the place of the rows, so one string comparison covers both
      // outcomes.
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.content;
  }
}

// ---- open attempts on a clock the test moves

// What the stand-in Task Scheduler says and what was asked of it.
struct FakeTasks {
  // The default principal passes the principal check and the default results are S_OK, so a test
  // sets just the one thing it is about.
  TaskPrincipalFields principal{true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, win_util_current_user_sid()};
  HRESULT find_result = S_OK;
  HRESULT principal_result = S_OK;
  HRESULT state_result = S_OK;
  HRESULT run_result = S_OK;
  // Called with the fake clock's time at each state read, so a test can let the task change state
  // at a chosen moment.
  std::function<TASK_STATE(uint64_t now)> state_at = [](uint64_t) { return TASK_STATE_READY; };
  // Called only for a run that succeeds. Tests use it to schedule the server that the task would
  // have started.
  std::function<void()> on_run;
  std::vector<std::wstring> found;
  std::vector<uint64_t> state_reads;  // when
  std::vector<uint64_t> runs;         // when
};

// Holds no state of its own: answers and records live in the FakeTasks of the host, so they
// outlast a service object that the code under test creates and drops. The clock is held by
// reference as well, so each call sees the time at which it is made. The host must outlive the
// service.
class FakeTaskService : public ActivationTaskService {
 public:
  FakeTaskService(FakeTasks& tasks, const uint64_t& now) : tasks_(tasks), now_(now) {}
  HRESULT find(const std::wstring& path) override {
    // Recorded before the result is returned, so a lookup that fails is counted too.
    tasks_.found.push_back(path);
    return tasks_.find_result;
  }
  // The fields are filled in even when the result is a failure, so a caller that ignored the
  // result would go on with an acceptable principal and the expected failure text would not
  // appear.
  HRESULT principal(TaskPrincipalFields* fields) override {
    *fields = tasks_.principal;
    return tasks_.principal_result;
  }
  HRESULT state(TASK_STATE* state) override {
    tasks_.state_reads.push_back(now_);
    *state = tasks_.state_at(now_);
    return tasks_.state_result;
  }
  HRESULT run() override {
    // A refused run is recorded as well; an empty list therefore means that run was not called at
    // all.
    tasks_.runs.push_back(now_);
    if (tasks_.on_run && SUCCEEDED(tasks_.run_result)) tasks_.on_run();
    return tasks_.run_result;
  }

 private:
  FakeTasks& tasks_;
  const uint64_t& now_;
};

// Time moves only when the attempt sleeps or waits; the pipe opens are real.
class FakeHost : public PipeActivationHost {
 public:
  explicit FakeHost(const TempDir& registrations) : FakeHost(registrations.path()) {}
  explicit FakeHost(const std::string& directory) : directory_(win_util_utf8_to_wide(directory)) {}

  uint64_t now_ms() override { return now; }
  // Returns at once after moving the clock, so a 15 second deadline passes without waiting and the
  // tests can compare exact times.
  void sleep_ms(uint32_t ms) override {
    sleeps++;
    advance(ms);
  }
  // Takes the whole time-out, as if no instance came free during the wait. The requested lengths
  // are kept for the test to compare.
  void wait_busy(const std::wstring&, uint32_t ms) override {
    busy_waits.push_back(ms);
    advance(ms);
  }
  HANDLE open(const std::wstring& pipe) override {
    if (open_error) {
      // A made-up error is reported the way CreateFileW does it, by an invalid handle and the
      // thread's last error, since the expected texts carry that number. Zero falls through to a
      // real open.
      if (DWORD error = open_error(now)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
      }
    }
    return PipeActivationHost::open(pipe);
  }
  std::wstring registrations_directory() override {
    // Asking for the directory is what counts as a lookup here, so the list holds the time of each
    // one.
    lookups.push_back(now);
    return directory_;
  }
  std::unique_ptr<ActivationTaskService> task_service() override {
    return std::make_unique<FakeTaskService>(tasks, now);
  }

  // Runs `event` once the clock reaches now + after.
  void later(uint64_t after, std::function<void()> event) { events_.push_back({now + after, std::move(event)}); }

  // The text an open of `pipe` fails with ("" when it opens), and when.
  std::string open_failure(const std::string& pipe, const std::wstring& allowlist) {
    // An opened pipe is not kept: only the outcome and the time matter to the callers of this
    // method.
    std::string text = failure_of([&] { pipe_activation_open_pipe(pipe, allowlist, this); });
    // Taken straight after the attempt, so ended - start is exactly the time the attempt slept or
    // waited.
    ended = now;
    return text;
  }

  // Must stay declared before `now`, which is initialized from it: members are initialized in the
  // order of their declaration. Tests compare differences from it, not the value itself.
  const uint64_t start = 1'000'000;
  uint64_t now = start;
  uint64_t ended = 0;
  FakeTasks tasks;
  std::function<DWORD(uint64_t now)> open_error;  // 0: open for real
  std::vector<uint64_t> lookups;
  std::vector<uint32_t> busy_waits;
  int sleeps = 0;

 private:
  // Moves the clock by the whole step first and then runs the events that are due, so an event can
  // come up to one step late. Each event is taken out of its slot before it is called, which makes
  // it run once. An event must not call later(): that could reallocate the vector this loop is
  // walking.
  void advance(uint32_t ms) {
    now += ms;
    for (auto& [when, event] : events_) {
      if (event && now >= when) std::exchange(event, nullptr)();
    }
  }
  std::wstring directory_;
  std::vector<std::pair<uint64_t, std::function<void()>>> events_;
};

class TaskActivation : public ::testing::Test {
 protected:
  // The pipe is put on the allowlist for every test of this fixture, because an open of an
  // unlisted pipe would fail before activation came into play.
  void SetUp() override {
    pipe_ = unique_pipe("activated");
    allowlist_args(lists_, {pipe_});
    allowlist_ = win_util_utf8_to_wide(lists_.file("http-pipe.allow"));
  }
  // Replaces the whole file in the directory that FakeHost hands out. A test that never calls this
  // has no registrations file.
  void register_rows(const std::string& rows) { write_file(registrations_.file("activations.tsv"), rows); }

  // The allowlist and the registrations are kept in separate directories, so one can be absent or
  // damaged without touching the other.
  TempDir lists_, registrations_;
  std::string pipe_;
  std::wstring allowlist_;
};

TEST_F(TaskActivation, NoRowReadsTheRegistrationsOnceAndFailsAtFiveSeconds) {
  // Three ways to have no row for the pipe: an empty file, a row for another pipe and, for
  // nullptr, no file at all.
  for (const char* rows : std::initializer_list<const char*>{"", "\\\\.\\pipe\\someone-else\t\\Other\n", nullptr}) {
    if (rows != nullptr) register_rows(rows);
    FakeHost host(registrations_);
    EXPECT_EQ(host.open_failure(pipe_, allowlist_), kMissing);
    EXPECT_EQ(host.ended - host.start, 5000u);
    // Without a row the attempt still waits for the pipe until the deadline, but does not read the
    // file again.
    EXPECT_EQ(host.lookups.size(), 1u) << "registrations read more than once";
    EXPECT_TRUE(host.tasks.found.empty());
    // Without this the nullptr round would find the file of the round before it.
    DeleteFileW(win_util_utf8_to_wide(registrations_.file("activations.tsv")).c_str());
  }
  // No registrations directory at all.
  FakeHost nowhere(registrations_.file("none"));
  EXPECT_EQ(nowhere.open_failure(pipe_, allowlist_), kMissing);
  EXPECT_EQ(nowhere.lookups.size(), 1u);
}

TEST_F(TaskActivation, ReadyTaskRunsOnceAndTheDeadlineMovesOnceToFifteenSeconds) {
  // The wanted row comes second, so the task must be picked by its pipe and not by its position.
  register_rows("\\\\.\\pipe\\someone-else\t\\Other\n" + pipe_ + "\t\\Ivrel\\Serve\n");
  FakeHost host(registrations_);
  // Busy for two seconds (its server then goes away): no lookup meanwhile,
  // and each wait for a free instance is 100 ms.
  host.open_error = [&](uint64_t now) -> DWORD { return now < host.start + 2000 ? ERROR_PIPE_BUSY : 0; };
  // From 2000 ms on the opens are real, and as nothing serves the pipe they report it missing,
  // which leads to the first lookup.
  EXPECT_EQ(host.open_failure(pipe_, allowlist_), kMissing);
  ASSERT_EQ(host.lookups.size(), 1u) << "a run was requested: no further lookups";
  EXPECT_EQ(host.lookups[0] - host.start, 2000u);
  // 20 waits of 100 ms make up the 2000 ms for which the pipe was busy.
  EXPECT_EQ(host.busy_waits, std::vector<uint32_t>(20, 100));
  EXPECT_EQ(host.tasks.found, std::vector<std::wstring>{L"\\Ivrel\\Serve"});
  EXPECT_EQ(host.tasks.runs.size(), 1u);
  // The lookup came at 2000 ms, so the attempt ends 17000 ms after its start: the time is counted
  // from the lookup and not from the first open.
  EXPECT_EQ(host.ended - host.lookups[0], 15000u) << "15 s from the lookup that found the row";

  // The server the run starts creates its pipe three seconds later.
  FakeHost served(registrations_);
  std::unique_ptr<PipeServer> server;
  // The run comes with the first lookup, before any time has passed, so the pipe appears once the
  // clock reaches 3000 ms.
  served.tasks.on_run = [&] {
    served.later(3000, [&] { server = std::make_unique<PipeServer>(pipe_, PipeServer::echo); });
  };
  EXPECT_EQ(served.open_failure(pipe_, allowlist_), "");
  EXPECT_EQ(served.tasks.runs.size(), 1u);
  EXPECT_GE(served.ended - served.start, 3000u);
  // The room above 3000 ms is for the step in which the clock passes that mark; the next open must
  // then succeed.
  EXPECT_LT(served.ended - served.start, 3200u);
  // Shows that the open reached the server created by the run, since nothing else serves this
  // pipe.
  EXPECT_NE(server, nullptr);
}

TEST_F(TaskActivation, QueuedOrRunningTaskIsWatchedAndRunOnceItStops) {
  register_rows(pipe_ + "\t\\Serve\n");
  // Running all along: looked at every 250 ms, never run, and the deadline
  // moved only by the first lookup.
  FakeHost busy(registrations_);
  busy.tasks.state_at = [](uint64_t) { return TASK_STATE_RUNNING; };
  EXPECT_EQ(busy.open_failure(pipe_, allowlist_), kMissing);
  EXPECT_TRUE(busy.tasks.runs.empty());
  // Later lookups find the same row but must not push the deadline on, or a task that never stops
  // would hold the attempt for ever.
  EXPECT_EQ(busy.ended - busy.lookups[0], 15000u);
  // 15000 ms at 250 ms each allow about 60 lookups. The lower bound leaves room for longer gaps,
  // while the loop below rules out shorter ones.
  EXPECT_GE(busy.lookups.size(), 55u);
  for (size_t i = 1; i < busy.lookups.size(); i++) EXPECT_GE(busy.lookups[i] - busy.lookups[i - 1], 250u);
  // The clock stands still during a lookup, so equal lists mean one state read for each reading of
  // the file.
  EXPECT_EQ(busy.tasks.state_reads, busy.lookups) << "each lookup reads the file and the task again";

  // Queued, then stopped after a second: run then, once; its pipe follows.
  FakeHost later(registrations_);
  std::unique_ptr<PipeServer> server;
  // The state changes at 1000 ms, a multiple of the 250 ms between lookups, so a lookup can fall
  // exactly on the change and the run time can be compared for equality.
  later.tasks.state_at = [&](uint64_t now) { return now < later.start + 1000 ? TASK_STATE_QUEUED : TASK_STATE_READY; };
  later.tasks.on_run = [&] {
    later.later(500, [&] { server = std::make_unique<PipeServer>(pipe_, PipeServer::echo); });
  };
  EXPECT_EQ(later.open_failure(pipe_, allowlist_), "");
  ASSERT_EQ(later.tasks.runs.size(), 1u);
  EXPECT_EQ(later.tasks.runs[0] - later.start, 1000u);
  // The last lookup is the one that asked for the run. After it the attempt only waits for the
  // pipe, which comes 500 ms later.
  EXPECT_EQ(later.lookups.back(), later.tasks.runs[0]) << "no lookup after the run";
}

TEST_F(TaskActivation, OtherOpenErrorsFailAtOnceWithoutLookingUp) {
  register_rows("not a row\n");  // would fail any lookup
  for (DWORD error : {ERROR_ACCESS_DENIED, ERROR_PIPE_NOT_CONNECTED, ERROR_BAD_PATHNAME}) {
    FakeHost host(registrations_);
    host.open_error = [&](uint64_t) { return error; };
    EXPECT_EQ(host.open_failure(pipe_, allowlist_),
              "The named pipe app is unavailable (Windows error " + std::to_string(error) + ").");
    // The clock did not move at all, so there was neither a retry nor a wait.
    EXPECT_EQ(host.ended, host.start);
    EXPECT_TRUE(host.lookups.empty());
  }
  // A busy pipe is never a reason to start its server either.
  FakeHost busy(registrations_);
  busy.open_error = [](uint64_t) { return DWORD{ERROR_PIPE_BUSY}; };
  // 231 is ERROR_PIPE_BUSY: the text carries the error of the last open. A busy pipe has a server,
  // so its attempt gets the 5 seconds of a plain open and no activation.
  EXPECT_EQ(busy.open_failure(pipe_, allowlist_), "The named pipe app is unavailable (Windows error 231).");
  EXPECT_EQ(busy.ended - busy.start, 5000u);
  EXPECT_TRUE(busy.lookups.empty());
}

TEST_F(TaskActivation, BadRegistrationsFailEveryMissingPipeButNoRunningOne) {
  // In the first rows the fault lies in another pipe's row, or the wanted pipe has no row, and the
  // open fails all the same. The UTF-8 case ends a path with a lead byte that a line feed follows.
  // The last two sit on either side of the size limit: 1048576 bytes of blank lines are read and
  // hold no row, and one byte more is refused.
  struct Case {
    std::string rows;
    std::string failure;
  } cases[] = {
      {"\\\\.\\pipe\\someone-else\t\\A\t\\B\n" + pipe_ + "\t\\Serve\n", kInvalidRow},
      {"\\\\.\\pipe\\someone-else\tA\n", kAbsolute},
      {"\\\\.\\pipe\\x\t\\A\n\\\\.\\pipe\\X\t\\B\n", kDuplicate},
      {"\\\\.\\pipe\\x\t\\caf\xc3\n", "Invalid UTF-8 text."},
      {std::string(1048576, '\n'), kMissing},
      {std::string(1048577, '\n'), "Task activation registrations exceed the size limit."},
  };
  for (const auto& c : cases) {
    register_rows(c.rows);
    FakeHost host(registrations_);
    // Only the first 60 bytes are printed, which keeps the megabyte rows out of a failure message.
    EXPECT_EQ(host.open_failure(pipe_, allowlist_), c.failure) << c.rows.substr(0, 60);
    EXPECT_TRUE(host.tasks.runs.empty());
  }
  // The file left by the last round is the oversized one, so this open could not succeed if it
  // read the registrations.
  PipeServer server(pipe_, PipeServer::echo);
  FakeHost host(registrations_);
  EXPECT_EQ(host.open_failure(pipe_, allowlist_), "");
  EXPECT_TRUE(host.lookups.empty()) << "a running pipe's open reads no registrations";

  // Read sharing and delete sharing only: a file someone is writing is not read.
  register_rows(pipe_ + "\t\\Serve\n");
  // The writer itself shares everything, so when the read is refused it is because the reader does
  // not share writing.
  WinHandle writer(CreateFileW(win_util_utf8_to_wide(registrations_.file("activations.tsv")).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                               nullptr));
  ASSERT_TRUE(writer.valid());
  // The pipe has to be gone before the next open, which otherwise would succeed without a lookup.
  server.stop();
  FakeHost held(registrations_);
  EXPECT_EQ(held.open_failure(pipe_, allowlist_), "Could not open task activation registrations.");
}

TEST_F(TaskActivation, TaskFailuresNameTheTaskAndItsResult) {
  register_rows(pipe_ + "\t\\Ivrel Tasks\\Serve\n");
  struct Case {
    // Points at the result to spoil. The rows go through find, principal, state and run in turn,
    // with the steps before the spoiled one succeeding.
    HRESULT FakeTasks::*step;
    HRESULT result;
    std::string failure;
  } cases[] = {
      {&FakeTasks::find_result, HRESULT(0x80070002),
       "Could not activate task \\Ivrel Tasks\\Serve (HRESULT 0x80070002)."},
      {&FakeTasks::principal_result, E_OUTOFMEMORY,
       "Could not activate task \\Ivrel Tasks\\Serve (HRESULT 0x8007000e)."},
      {&FakeTasks::state_result, HRESULT(0x80041326),
       "Could not activate task \\Ivrel Tasks\\Serve (HRESULT 0x80041326)."},
      {&FakeTasks::run_result, E_ACCESSDENIED, "Could not activate task \\Ivrel Tasks\\Serve (HRESULT 0x80070005)."},
  };
  for (const auto& c : cases) {
    FakeHost host(registrations_);
    // Parsed as (host.tasks).*(c.step): the member access binds tighter than the pointer to
    // member.
    host.tasks.*c.step = c.result;
    EXPECT_EQ(host.open_failure(pipe_, allowlist_), c.failure);
    EXPECT_EQ(host.ended, host.start) << "a failed activation ends the attempt at once";
  }
  FakeHost elevated(registrations_);
  elevated.tasks.principal.run_level = TASK_RUNLEVEL_HIGHEST;
  EXPECT_EQ(elevated.open_failure(pipe_, allowlist_), kNotElevated);
  // The principal is judged before the run, so a refused task has not been started.
  EXPECT_TRUE(elevated.tasks.runs.empty());
}

TEST(TaskPrincipal, Table) {
  std::wstring sid = win_util_current_user_sid();
  std::wstring lowered = sid;
  // SIDs are compared without regard to case, so the lowered spelling must be accepted as well.
  for (auto& c : lowered) c = static_cast<wchar_t>(towlower(c));
  std::wstring name = win_util_utf8_to_wide(current_user_name());
  // Each refused row differs from an accepted one in a single field. An empty user id counts as
  // not being a task for the current user, while a readable but different account has its own
  // text. The SID with a "0" appended catches a comparison that looks only at the beginning.
  struct Case {
    bool readable;
    TASK_RUNLEVEL_TYPE run_level;
    TASK_LOGON_TYPE logon_type;
    std::wstring user_id;
    std::string failure;
  } cases[] = {
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, sid, ""},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, lowered, ""},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, name, ""},
      {false, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, sid, kNotElevated},
      {true, TASK_RUNLEVEL_HIGHEST, TASK_LOGON_INTERACTIVE_TOKEN, sid, kNotElevated},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_PASSWORD, sid, kNotElevated},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_S4U, sid, kNotElevated},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD, sid, kNotElevated},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, L"", kNotElevated},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, L"S-1-5-18", kOtherAccount},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, L"SYSTEM", kOtherAccount},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, sid + L"0", kOtherAccount},
      {true, TASK_RUNLEVEL_LUA, TASK_LOGON_INTERACTIVE_TOKEN, L"no-such-account-ivrel", kOtherAccount},
  };
  for (const auto& c : cases) {
    TaskPrincipalFields principal{c.readable, c.run_level, c.logon_type, c.user_id};
    EXPECT_EQ(failure_of([&] { pipe_activation_check_principal(principal); }), c.failure)
        << win_util_wide_to_utf8(c.user_id) << " level " << c.run_level << " logon " << c.logon_type;
  }
}

TEST(PipeActivationHost, RegistrationsLiveUnderLocalAppData) {
  wchar_t folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
  // Zero means the variable is not set, and then there is nothing to compare with.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(win_util_wide_to_utf8(pipe_activation_system_host()->registrations_directory()),
            win_util_wide_to_utf8(folder) + "\\org.ivrelssh");
}

// ---- wine's Task Scheduler: it connects, registers, finds, reads states and
// deletes, but runs nothing and reads no principal back.

// A task registered in the root folder for one test, deleted afterwards.
class RegisteredTask {
 public:
  explicit RegisteredTask(const std::wstring& name) : name_(name) {
    // Paired with CoUninitialize in the destructor. The constructor reaches this line on every
    // path, so the destructor can call its part without a check.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ITaskService* service = nullptr;
    // An empty VARIANT stands for an argument left out: Connect then takes the local machine and
    // the current user.
    VARIANT none;
    VariantInit(&none);
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(&service))) ||
        FAILED(service->Connect(none, none, none, none))) {
      ADD_FAILURE() << "no Task Scheduler";
      // root_ is still null here, so the destructor has no task to delete.
      return;
    }
    BSTR root_path = SysAllocString(L"\\");
    // Kept until the destructor, which needs the folder to delete the task.
    service->GetFolder(root_path, &root_);
    SysFreeString(root_path);
    ITaskDefinition* definition = nullptr;
    IActionCollection* actions = nullptr;
    IAction* action = nullptr;
    IExecAction* exec = nullptr;
    service->NewTask(0, &definition);
    definition->get_Actions(&actions);
    actions->Create(TASK_ACTION_EXEC, &action);
    action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(&exec));
    BSTR program = SysAllocString(L"C:\\windows\\system32\\cmd.exe");
    exec->put_Path(program);
    SysFreeString(program);
    BSTR task_name = SysAllocString(name_.c_str());
    IRegisteredTask* task = nullptr;
    // TASK_CREATE fails when the name is already taken, so the callers put their process id into
    // it.
    HRESULT result = root_->RegisterTaskDefinition(task_name, definition, TASK_CREATE, none, none,
                                                   TASK_LOGON_INTERACTIVE_TOKEN, none, &task);
    SysFreeString(task_name);
    EXPECT_EQ(result, S_OK) << "registration";
    // Everything but root_ is released here. The registration lives on in the scheduler and does
    // not depend on these objects.
    for (IUnknown* object : std::initializer_list<IUnknown*>{task, exec, action, actions, definition, service}) {
      if (object != nullptr) object->Release();
    }
  }
  ~RegisteredTask() {
    if (root_ != nullptr) {
      BSTR task_name = SysAllocString(name_.c_str());
      root_->DeleteTask(task_name, 0);
      SysFreeString(task_name);
      // Released before CoUninitialize, as an interface must not be used after COM has been shut
      // down on the thread.
      root_->Release();
    }
    CoUninitialize();
  }
  // A copy would delete the task and release root_ a second time.
  RegisteredTask(const RegisteredTask&) = delete;
  RegisteredTask& operator=(const RegisteredTask&) = delete;

 private:
  std::wstring name_;
  ITaskFolder* root_ = nullptr;
};

TEST(TaskSchedulerUnderWine, ActivationFindsTheTaskAndReadsItsState) {
  std::wstring name = L"IvrelActivation-" + std::to_wstring(GetCurrentProcessId());
  // Declared before the services, so it is destroyed after them, and its COM initialization lasts
  // as long as they do.
  RegisteredTask registered(name);
  std::unique_ptr<ActivationTaskService> tasks = task_scheduler_activation_service();
  ASSERT_EQ(tasks->find(L"\\" + name), S_OK);
  TASK_STATE state = TASK_STATE_UNKNOWN;
  EXPECT_EQ(tasks->state(&state), S_OK);
  EXPECT_EQ(state, TASK_STATE_READY);
  TaskPrincipalFields principal;
  EXPECT_EQ(tasks->principal(&principal), S_OK);
  // The call succeeds but leaves the principal marked unreadable. The check treats that as a
  // refusal, which is why opens through wine's scheduler end with kNotElevated.
  EXPECT_FALSE(principal.readable) << "wine reads no principal back";

  std::unique_ptr<ActivationTaskService> missing = task_scheduler_activation_service();
  // The two codes wrap Windows errors 2 and 3: a missing task in an existing folder, and a missing
  // folder.
  EXPECT_EQ(missing->find(L"\\" + name + L"-missing"), HRESULT(0x80070002));
  EXPECT_EQ(missing->find(L"\\IvrelNoFolder\\" + name), HRESULT(0x80070003));
}

TEST_F(TaskActivation, ThroughWinesTaskScheduler) {
  std::wstring name = L"IvrelServe-" + std::to_wstring(GetCurrentProcessId());
  RegisteredTask registered(name);
  std::string other = unique_pipe("unregistered-task");
  // Both pipes have to be listed, or the second open would fail on the allowlist instead of the
  // missing task.
  allowlist_args(lists_, {pipe_, other});
  register_rows(pipe_ + "\t\\" + win_util_wide_to_utf8(name) + "\n" + other + "\t\\" + win_util_wide_to_utf8(name) +
                "-missing\n");
  // Real time and the real service; only the registrations live elsewhere.
  struct Host : PipeActivationHost {
    std::wstring directory;
    std::wstring registrations_directory() override { return directory; }
  } host;
  host.directory = win_util_utf8_to_wide(registrations_.path());
  // The task is found, but its principal cannot be read, so the attempt stops before a run.
  EXPECT_EQ(failure_of([&] { pipe_activation_open_pipe(pipe_, allowlist_, &host); }), kNotElevated);
  EXPECT_EQ(failure_of([&] { pipe_activation_open_pipe(other, allowlist_, &host); }),
            "Could not activate task \\" + win_util_wide_to_utf8(name) + "-missing (HRESULT 0x80070002).");
}

// The helper's own bridge session, with the current user's registrations
// and wine's Task Scheduler: an OPEN of a pipe whose server is not running
// is answered with what the activation found.
TEST_F(TaskActivation, HelperSessionUsesTheUsersRegistrations) {
  std::wstring name = L"IvrelHelper-" + std::to_wstring(GetCurrentProcessId());
  RegisteredTask registered(name);
  std::wstring directory = pipe_activation_system_host()->registrations_directory();
  // The result is not checked because the directory may already exist; if it could not be made,
  // writing the draft or moving it would fail.
  CreateDirectoryW(directory.c_str(), nullptr);
  // Other tests' opens read this file too: it appears whole, and names only
  // this test's pipe.
  std::wstring file = directory + L"\\activations.tsv";
  std::wstring draft = file + L"." + std::to_wstring(GetCurrentProcessId());
  // The draft is in the same directory as the final file, so the move is a rename and a reader
  // sees the old file or the complete new one. The process id keeps drafts of parallel test
  // processes apart.
  write_file(win_util_wide_to_utf8(draft), pipe_ + "\t\\" + win_util_wide_to_utf8(name) + "\n");
  ASSERT_TRUE(MoveFileExW(draft.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));

  Helper helper({"--user-allowlist", lists_.file("http-pipe.allow"), "bridge", "--socket", pipe_});
  // READY has to be taken off the stream first, as the answer to OPEN comes after it.
  helper.io().expect(BRIDGE_FRAME_READY, 0);
  helper.io().send(BRIDGE_FRAME_OPEN, 1);
  EXPECT_EQ(helper.io().expect(BRIDGE_FRAME_OPEN_FAILED, 1).payload, kNotElevated);
  // The directory belongs to the user and not to this test, so the file must not stay behind for
  // other opens to read.
  DeleteFileW(file.c_str());
}

}  // namespace
}  // namespace ivrel::win_test
