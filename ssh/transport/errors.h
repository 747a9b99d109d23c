// Status codes of the SSH library. Every operation of the transport and of the
// connection core returns 0 or one of these negative values and records a
// fixed English message as the transport's last error where it fails.
#pragma once

enum SshStatus : int {
  SSH_OK = 0,
  SSH_ERROR_INTERNAL = -1,            // a step without a code of its own failed
  SSH_ERROR_BANNER_RECV = -2,         // server identification invalid, too long, not SSH 2
  SSH_ERROR_BANNER_SEND = -3,         // our identification line could not be sent
  SSH_ERROR_INVALID_MAC = -4,         // a received MAC did not match
  SSH_ERROR_KEX_FAILURE = -5,         // no common method, secret not computable, keys not installable
  SSH_ERROR_ALLOC = -6,               // memory could not be allocated
  SSH_ERROR_SOCKET_SEND = -7,         // the socket send operation failed
  SSH_ERROR_TIMEOUT = -9,             // a time-out of the connection core expired
  SSH_ERROR_HOSTKEY_INIT = -10,       // host key not loadable, or a reply field missing
  SSH_ERROR_HOSTKEY_SIGN = -11,       // the signature over the exchange hash did not verify
  SSH_ERROR_DECRYPT = -12,            // a packet could not be decrypted or framed
  SSH_ERROR_SOCKET_DISCONNECT = -13,  // the connection is closed
  SSH_ERROR_PROTO = -14,              // malformed or unexpected message
  SSH_ERROR_PASSWORD_EXPIRED = -15,   // the server asks for a password change
  SSH_ERROR_FILE = -16,               // a private key could not be read
  SSH_ERROR_METHOD_NONE = -17,        // nothing negotiated of that type, or nothing usable
  SSH_ERROR_AUTHENTICATION_FAILED = -18,
  SSH_ERROR_CHANNEL_REQUEST_DENIED = -22,
  SSH_ERROR_ZLIB = -29,  // compression or decompression failed
  SSH_ERROR_METHOD_NOT_SUPPORTED = -33,
  SSH_ERROR_INVAL = -34,             // invalid argument or input
  SSH_ERROR_EAGAIN = -37,            // would block: call again when the socket is ready
  SSH_ERROR_BUFFER_TOO_SMALL = -38,  // a message is too short for what it must hold
  SSH_ERROR_BAD_USE = -39,           // wrong call order (send while pending, flush with nothing)
  SSH_ERROR_COMPRESS = -40,          // compression could not be set up
  SSH_ERROR_OUT_OF_BOUNDARY = -41,   // a length is out of bounds
  SSH_ERROR_AGENT_PROTOCOL = -42,
  SSH_ERROR_SOCKET_RECV = -43,  // receive failed or reached end of stream
  SSH_ERROR_ENCRYPT = -44,
  SSH_ERROR_BAD_SOCKET = -45,           // a socket could not be created
  SSH_ERROR_KEYFILE_AUTH_FAILED = -48,  // wrong passphrase for a private key
  SSH_ERROR_RANDGEN = -49,
  SSH_ERROR_ALGO_UNSUPPORTED = -51,  // the agent signed with another algorithm
  SSH_ERROR_MAC_FAILURE = -52,       // a MAC could not be computed
  SSH_ERROR_HASH_INIT = -53,
  SSH_ERROR_HASH_CALC = -54,
};

// What the socket callbacks return when the call would block. It shares its
// value with SSH_ERROR_HOSTKEY_SIGN, so the transport turns it into
// SSH_ERROR_EAGAIN before it returns anything to its caller.
constexpr int SSH_SOCKET_WOULD_BLOCK = -11;
