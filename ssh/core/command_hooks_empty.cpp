// What the channel layer tells remote commands, for a connection core that
// has no command execution yet: nothing makes a command channel, so no call
// reaches these. They move to the command module as it is written (the
// channel tests define their own stand-ins; see tests/command_probe.h).
#include "ssh/core/channel_owners.h"

void ssh_command_exec_on_open(CommandExecution*, uint64_t, int32_t, uint32_t) {}
void ssh_command_exec_on_accepted(CommandExecution*) {}
void ssh_command_exec_on_refused(CommandExecution*, int) {}
void ssh_command_exec_append_output(CommandExecution*, uint32_t, const unsigned char*, size_t) {}
void ssh_command_exec_on_exit_status(CommandExecution*, uint32_t) {}
void ssh_command_exec_on_channel_end(CommandExecution*) {}
void ssh_command_exec_on_teardown(CommandExecution*) {}
