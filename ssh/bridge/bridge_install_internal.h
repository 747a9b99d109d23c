// What the installation flows share: waiter records, the record of one
// installation in flight, owned error values, command runs and the loader.
// Internal to bridge_install*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_install.h"
#include "ssh/bridge/bridge_script.h"
#include "ssh/core/command.h"
#include "ssh/core/session_pool.h"

struct PlatformWaiter {
  BridgePlatformCallback callback;
  void* user_data;
  PlatformWaiter* next;
};

struct BridgeInstallWaiter {
  BridgeInstallCallback callback;
  void* user_data;
  const char* password;  // the caller's, valid until its callback has run
  size_t password_length;
  BridgeInstallWaiter* next;
};

// An error whose texts live in one block of its own.
struct OwnedError {
  SshError error;
  char* owned;
};

void owned_error_set(OwnedError* slot, const SshError& error);
// A command's standard error, or its standard output when that is empty,
// without the white space around it and cut to its last 4 KiB.
const char* install_command_text(const CommandResult* result, size_t* length);
// Kind 1 code 10 with the message and the command's standard error (or,
// when that is empty, its standard output) as detail.
void owned_error_command(OwnedError* slot, const char* message, const CommandResult* result);
// The same with `detail` (any text) as detail.
void owned_error_detail(OwnedError* slot, int32_t code, const char* message, size_t message_length, const char* detail,
                        size_t detail_length);
void owned_error_clear(OwnedError* slot);
// Kind 1 code 10 with a static message.
SshError install_error(const char* message);

// One installation in flight (user or sudo).
struct InstallRun {
  SessionPool* pool;
  bool sudo;
  PackagedBinary binary;
  bool holding_binary;
  char* token;  // of the upload directory
  BridgeScript script;
  char* upload_text;  // the Windows upload (base64)
  size_t upload_text_length;
  char* password;  // sudo: a copy of the password in use, or none
  size_t password_length;
  bool retried;  // sudo: the check ran again with a queued waiter's password
  OwnedError error;
};

// Runs script (its command, and its input when `input` is none) with
// ssh_command_run_queued; the script stays the caller's until the completion.
void install_run_script(SessionPool* pool, const BridgeScript* script, const unsigned char* input, size_t input_length,
                        bool run_while_stopping, CommandCompletion completion, void* data);
// The packaged helper for a platform text, or false with the error set
// (kind 4 without a loader or a helper for the platform, else the loader's).
bool install_load_binary(InstallRun* run, const char* platform, size_t platform_length, const char* name);
void install_release_binary(InstallRun* run);
// Uploads the held binary (released afterwards) and runs the install
// script of run->sudo's kind; ends in install_finish.
void install_upload(InstallRun* run);
// Answers every waiter of the run's kind (with the cached path when `error`
// is kind 0 and the pool still usable, else the error or the closing error),
// frees the run, drops the in-progress count and lets the shutdown go on.
void install_finish(InstallRun* run, const SshError& error);
// Answers at once from the cached path, or queues the caller (with its
// password, borrowed) for the installation of its kind; returns the new run
// when this caller is the first and so starts the installation (counted as
// in progress), else none.
InstallRun* install_enqueue(SessionPool* pool, bool sudo, const char* password, size_t password_length,
                            BridgeInstallCallback callback, void* user_data);
