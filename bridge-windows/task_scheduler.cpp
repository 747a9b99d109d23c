// Task Scheduler 2.0 through COM, for pipe activation and elevated setup.
#include "bridge-windows/task_scheduler.h"

#include <oleauto.h>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Owns one COM interface pointer.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // Releases the held interface first, since the call that receives this address overwrites the
  // pointer without looking at it. This lets one ComRef be filled again, as when find() is called
  // twice.
  T** put() {
    reset();
    return &pointer_;
  }
  // For calls that return an untyped interface. The cast hides the type, so the IID given to the
  // call must be the one of T.
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void reset() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  T* pointer_ = nullptr;
};

// A BSTR copy of a text; empty() when it could not be allocated.
class Bstr {
 public:
  // An empty text still gives an allocated BSTR, so empty() is true for a failed allocation and
  // not for a text of length zero.
  explicit Bstr(const std::wstring& text) : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  bool empty() const { return text_ == nullptr; }
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// COM on this thread for the object's life. A thread already in another
// apartment model is used as it is and left alone.
class ComApartment {
 public:
  ComApartment() {
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, for a thread that already has COM in this mode, counts as success too and needs its
    // own CoUninitialize.
    owned_ = SUCCEEDED(result);
    usable_ = owned_ || result == RPC_E_CHANGED_MODE;
  }
  ~ComApartment() {
    if (owned_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool usable() const { return usable_; }

 private:
  bool owned_ = false;
  bool usable_ = false;
};

// The local service, connected as the current user, and its root folder.
HRESULT connect_root(ComRef<ITaskService>& service, ComRef<ITaskFolder>& root, bool* connected) {
  *connected = false;
  HRESULT result =
      CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService, service.put_void());
  if (FAILED(result)) return result;
  VARIANT none;
  VariantInit(&none);
  result = service->Connect(none, none, none, none);
  if (FAILED(result)) return result;
  *connected = true;
  // From here a failure leaves `connected` true, which is how ComSetupService tells an unreachable
  // service from a folder that would not open.
  Bstr path(L"\\");
  if (path.empty()) return E_OUTOFMEMORY;
  result = service->GetFolder(path.get(), root.put());
  // A success without a pointer becomes an error, so callers may use root after testing the
  // HRESULT alone.
  if (SUCCEEDED(result) && !root) result = E_POINTER;
  return result;
}

// The constructor only sets up COM; the connection is made in find(), which reports failure as an
// HRESULT. principal(), state() and run() use task_ without a test, so they may be called only
// after find() has succeeded.
class ComActivationService : public ActivationTaskService {
 public:
  ComActivationService() {
    if (!apartment_.usable()) fail("Could not initialize Task Scheduler access.");
  }

  HRESULT find(const std::wstring& task_path) override {
    bool connected = false;
    HRESULT result = connect_root(service_, root_, &connected);
    if (FAILED(result)) return result;
    Bstr path(task_path);
    if (path.empty()) return E_OUTOFMEMORY;
    result = root_->GetTask(path.get(), task_.put());
    return SUCCEEDED(result) && !task_ ? E_POINTER : result;
  }

  HRESULT principal(TaskPrincipalFields* fields) override {
    *fields = TaskPrincipalFields{};
    ComRef<ITaskDefinition> definition;
    HRESULT result = task_->get_Definition(definition.put());
    if (SUCCEEDED(result) && !definition) result = E_POINTER;
    if (FAILED(result)) return result;
    ComRef<IPrincipal> principal;
    result = definition->get_Principal(principal.put());
    if (SUCCEEDED(result) && !principal) result = E_POINTER;
    if (FAILED(result)) return result;

    TASK_RUNLEVEL_TYPE run_level{};
    TASK_LOGON_TYPE logon_type{};
    BSTR user = nullptr;
    // The getters stop at the first failure, so user may still be null, which SysFreeString
    // accepts. The caller then gets S_OK with the cleared fields.
    if (FAILED(principal->get_RunLevel(&run_level)) || FAILED(principal->get_LogonType(&logon_type)) ||
        FAILED(principal->get_UserId(&user))) {
      SysFreeString(user);
      return S_OK;
    }
    fields->readable = true;
    fields->run_level = run_level;
    fields->logon_type = logon_type;
    // A null BSTR stands for an empty string, so the fields can be readable with an empty user_id.
    if (user != nullptr) fields->user_id.assign(user, SysStringLen(user));
    SysFreeString(user);
    return S_OK;
  }

  HRESULT state(TASK_STATE* state) override { return task_->get_State(state); }

  HRESULT run() override {
    VARIANT none;
    VariantInit(&none);
    // The running instance is released on return without stopping the task; state() asks the
    // registered task instead.
    ComRef<IRunningTask> running;
    return task_->Run(none, running.put());
  }

 private:
  // Declared first: released last, after every interface below.
  ComApartment apartment_;
  ComRef<ITaskService> service_;
  ComRef<ITaskFolder> root_;
  ComRef<IRegisteredTask> task_;
};

// Unlike the activation service, this one connects in its constructor. register_task() must
// succeed before run() or last_result(), and run() must return true before refresh(), because
// those pointers are not tested. remove() may be called at any point.
class ComSetupService : public SetupTaskService {
 public:
  ComSetupService() {
    if (!apartment_.usable()) fail("Could not initialize setup task scheduling.");
    bool connected = false;
    HRESULT result = connect_root(service_, root_, &connected);
    // Tested before the HRESULT, so running out of memory while connecting is still reported as a
    // failed connection.
    if (!connected) fail("Could not connect to Task Scheduler for setup.");
    if (result == E_OUTOFMEMORY) fail("Could not allocate setup task parameters.");
    if (FAILED(result)) fail("Could not open the setup task folder.");
  }

  void register_task(const SetupTaskSpec& task) override {
    ComRef<ITaskDefinition> definition;
    if (FAILED(service_->NewTask(0, definition.put())) || !definition) fail("Could not create the setup task.");

    // Strings first: a failed allocation has its own sentence.
    Bstr user(task.user_sid), limit(task.time_limit), program(task.program), arguments(task.arguments), name(task.name);
    if (user.empty() || limit.empty() || program.empty() || arguments.empty() || name.empty()) {
      fail("Could not allocate setup task parameters.");
    }

    // Each || chain below stops at the first failure, so the null test must stand before the first
    // use of the pointer.
    ComRef<IPrincipal> principal;
    if (FAILED(definition->get_Principal(principal.put())) || !principal || FAILED(principal->put_UserId(user.get())) ||
        FAILED(principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN)) ||
        FAILED(principal->put_RunLevel(TASK_RUNLEVEL_LUA))) {
      fail("Could not configure ordinary-user setup.");
    }

    // By default Task Scheduler does not start a task on battery power and stops it when the power
    // is unplugged; both are turned off so that setup also runs on a laptop. The scheduler itself
    // enforces the time limit, even if this process has ended.
    ComRef<ITaskSettings> settings;
    if (FAILED(definition->get_Settings(settings.put())) || !settings ||
        FAILED(settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE)) ||
        FAILED(settings->put_StopIfGoingOnBatteries(VARIANT_FALSE)) ||
        FAILED(settings->put_ExecutionTimeLimit(limit.get()))) {
      fail("Could not configure setup task limits.");
    }

    // The collection hands back a general IAction; the path and arguments exist only on
    // IExecAction, hence the QueryInterface.
    ComRef<IActionCollection> actions;
    ComRef<IAction> action;
    ComRef<IExecAction> exec;
    if (FAILED(definition->get_Actions(actions.put())) || !actions ||
        FAILED(actions->Create(TASK_ACTION_EXEC, action.put())) || !action ||
        FAILED(action->QueryInterface(IID_IExecAction, exec.put_void())) || !exec ||
        FAILED(exec->put_Path(program.get())) || FAILED(exec->put_Arguments(arguments.get()))) {
      fail("Could not configure the verified setup command.");
    }

    // Must not be passed to VariantClear, which would free the string a second time.
    VARIANT user_variant;
    VariantInit(&user_variant);
    user_variant.vt = VT_BSTR;
    user_variant.bstrVal = user.get();  // still owned by `user`
    VARIANT none;
    VariantInit(&none);
    HRESULT result = root_->RegisterTaskDefinition(name.get(), definition.get(), TASK_CREATE, user_variant, none,
                                                   TASK_LOGON_INTERACTIVE_TOKEN, none, task_.put());
    // The name is deleted only after a success that returned no task. With TASK_CREATE, a failure
    // can mean that the name already belongs to another task, which must stay.
    if (FAILED(result) || !task_) {
      // A registration that reported failure is not left behind either.
      if (SUCCEEDED(result)) root_->DeleteTask(name.get(), 0);
      // Leaves task_ null, so a later remove() does nothing.
      task_.reset();
      fail("Could not register the ordinary-user setup task.");
    }
    name_ = task.name;
  }

  // A start that succeeds without returning an instance counts as not started, because refresh()
  // needs running_.
  bool run() override {
    VARIANT none;
    VariantInit(&none);
    return SUCCEEDED(task_->Run(none, running_.put())) && running_;
  }

  HRESULT refresh(TASK_STATE* state) override {
    // The instance holds a snapshot of the run; without Refresh, get_State would keep giving the
    // old state.
    HRESULT result = running_->Refresh();
    if (FAILED(result)) return result;
    return running_->get_State(state);
  }

  // Read from the registered task, not the running instance, so it describes this run only once
  // that has ended.
  bool last_result(LONG* result) override { return SUCCEEDED(task_->get_LastTaskResult(result)); }

  // Stops first, because deleting a registration does not end a run in progress. A failed name
  // allocation gives a null BSTR instead of an exception, which keeps the noexcept promise; the
  // task is then stopped but stays registered.
  void remove() noexcept override {
    if (!task_) return;
    task_->Stop(0);
    Bstr name(name_);
    if (!name.empty()) root_->DeleteTask(name.get(), 0);
  }

 private:
  // Declared before the interface pointers, as in ComActivationService, so that COM is closed
  // after they are released.
  ComApartment apartment_;
  ComRef<ITaskService> service_;
  ComRef<ITaskFolder> root_;
  ComRef<IRegisteredTask> task_;
  ComRef<IRunningTask> running_;
  std::wstring name_;
};

}  // namespace

// Succeeds even when the Task Scheduler service cannot be reached; that shows in the result of
// find().
std::unique_ptr<ActivationTaskService> task_scheduler_activation_service() {
  return std::make_unique<ComActivationService>();
}

std::unique_ptr<SetupTaskService> task_scheduler_setup_service() { return std::make_unique<ComSetupService>(); }
