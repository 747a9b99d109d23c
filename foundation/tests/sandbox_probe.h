// Requests the sandbox probe answers on fd 3 (type; reply has the same type).
#pragma once

enum ProbeRequest {
  PROBE_PASSWD = 1,        // text1: /etc/passwd, text2: uid
  PROBE_NETDEV = 2,        // text1: /proc/net/dev
  PROBE_DENIED_CALLS = 3,  // text1: "name=ERRNO" lines
  PROBE_X32 = 4,           // text1: how an x32 system call on a second thread ended the child
  PROBE_ENV = 5,           // text1: the environment, one per line
  PROBE_RELAY = 6,         // text1 in: request; out: the reply through the relays
  PROBE_AUDIO = 7,         // text1 in: milliseconds of tone; out: "played" or "error: ..."
  PROBE_ECHO = 8,
  PROBE_FDS = 9,  // text1: the probe's open descriptors and what they are, one per line
};
