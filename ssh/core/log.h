// ssh_log: the IvrelSSH diagnostic log on standard error.
//
// Each line is "IvrelSSH[<category>]: <message>", written whole under the
// standard-error lock, so lines from different threads never interleave.
// Debug and info lines appear only while IVRELSSH_LOG exists in the
// environment (whatever its value; looked up on every call). Formats may
// carry "%{public}"-style qualifiers after a "%"; they are dropped before
// formatting.
#pragma once

enum SshLogCategory {
  SSH_LOG_CONNECTION = 0,  // connection, reactor, transport and key exchange
  SSH_LOG_AUTH = 1,        // user authentication
  SSH_LOG_CHANNEL = 2,     // channels and commands
  SSH_LOG_RELAY = 3,       // relays, proxies and bridge streams
  SSH_LOG_VALIDATION = 4,  // connection validation (keepalive probes)
};

enum SshLogLevel {
  SSH_LOG_DEBUG = 0,
  SSH_LOG_INFO = 1,
  SSH_LOG_NOTICE = 2,
  SSH_LOG_ERROR = 3,
};

void ssh_log(int category, int level, const char* format, ...);

// The format without its brace qualifiers: every "{...}" that directly
// follows a "%" is dropped up to the first "}" after it; a "%{" with no
// closing brace later is kept as it is. A new text (free with free()), or
// null when it cannot be allocated.
char* ssh_log_copy_format(const char* format);

// Fixed form used by the bridge streams when their sources are gone.
void ssh_log_bridge_stream_closed(void* context, unsigned long long stream_slot, unsigned long long connection_index,
                                  long long descriptor);
