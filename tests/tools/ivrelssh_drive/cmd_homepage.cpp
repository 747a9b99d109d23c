// homepage: print the server homepage's URL, or nothing when the server
// names none.
#include <cstdio>
#include <future>
#include <string>

#include "ssh/core/homepage.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {
namespace {

// Asks for the homepage through the pool and prints its URL. command_homepage waits on the promise
// in a HomepageOutcome on its stack while on_done fills it in. Success is judged by the error kind
// alone, so a lookup with no error and no URL prints nothing and exits 0.
struct HomepageOutcome {
  std::promise<void> done;
  bool ok = false;
  std::string url;
};

void on_done(void* user_data, const HomepageResult* result, SshError error) {
  auto* outcome = static_cast<HomepageOutcome*>(user_data);
  outcome->ok = error.kind == SSH_ERROR_NONE;
  if (!outcome->ok) print_error(error);
  if (result) outcome->url.assign(result->url, result->url_length);
  // Set last, since the waiting command may destroy the outcome once it wakes.
  outcome->done.set_value();
}

}  // namespace

int command_homepage(const DriveOptions& options, const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "homepage takes no arguments\n");
    return kFailureExit;
  }
  DriveConnection connection(options);
  if (!connection.open()) return kFailureExit;
  HomepageOutcome outcome;
  ssh_homepage_lookup(connection.pool(), on_done, &outcome);
  outcome.done.get_future().wait();
  if (!outcome.ok) return kFailureExit;
  if (!outcome.url.empty()) std::printf("%s\n", outcome.url.c_str());
  return 0;
}

}  // namespace ivrel::drive
