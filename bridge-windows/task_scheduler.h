// The helper's few Task Scheduler 2.0 calls, behind two small interfaces so
// that tests can stand in for the service: finding and running the task that
// serves a pipe, and the one-time task of an elevated companion setup. What
// the calls' results mean (texts, deadlines, principal rules) is decided by
// pipe_activation and win_setup. COM is initialized on the calling thread for
// the life of each service object.
#pragma once

#include <windows.h>
#include <taskschd.h>

#include <memory>
#include <string>

// What a registered task's principal says.
struct TaskPrincipalFields {
  bool readable = false;  // run level, logon type and user id could all be read
  LONG run_level = 0;     // TASK_RUNLEVEL_TYPE
  LONG logon_type = 0;    // TASK_LOGON_TYPE
  std::wstring user_id;   // a string SID or an account name
};

class ActivationTaskService {
 public:
  virtual ~ActivationTaskService() = default;
  // Connects to the local service as the current user and finds the
  // registered task at an absolute path (\Folder\Task).
  virtual HRESULT find(const std::wstring& task_path) = 0;
  // The found task's definition and principal; the fields that cannot be
  // read leave `readable` false without failing the call.
  virtual HRESULT principal(TaskPrincipalFields* fields) = 0;
  virtual HRESULT state(TASK_STATE* state) = 0;
  virtual HRESULT run() = 0;
};

// Throws "Could not initialize Task Scheduler access.".
std::unique_ptr<ActivationTaskService> task_scheduler_activation_service();

struct SetupTaskSpec {
  std::wstring name;  // registered in the root folder under this name
  std::wstring user_sid;
  std::wstring program;
  std::wstring arguments;
  std::wstring time_limit;  // ISO 8601 duration, e.g. PT4M
};

class SetupTaskService {
 public:
  virtual ~SetupTaskService() = default;
  // Defines the task (principal, settings, action) and registers it,
  // create-only, to run with the user's interactive token at least privilege.
  // Throws the sentence of the failing step.
  virtual void register_task(const SetupTaskSpec& task) = 0;
  // False when the task could not be started (no interactive session).
  virtual bool run() = 0;
  // The state of the started run; SCHED_E_TASK_NOT_RUNNING once it has ended.
  virtual HRESULT refresh(TASK_STATE* state) = 0;
  virtual bool last_result(LONG* result) = 0;
  // Stops the registered task and deletes its registration; results ignored.
  virtual void remove() noexcept = 0;
};

// Throws "Could not initialize setup task scheduling.", "Could not connect to
// Task Scheduler for setup." and "Could not open the setup task folder.".
std::unique_ptr<SetupTaskService> task_scheduler_setup_service();
