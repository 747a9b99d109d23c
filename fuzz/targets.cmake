# One libFuzzer target per parser of outside bytes. Each entry is read twice:
# by fuzz/CMakeLists.txt (to build it with clang) and by the main build (to run
# it briefly under ctest). Harness sources live in fuzz/, seeds in fuzz/corpus/NAME.
#
# ivrel_fuzz_target(name SOURCES fuzz/name.cpp path/to/parser.cpp ... LIBS OpenSSL::Crypto PkgConfig::GLIB)

# Shared desktop foundation
ivrel_fuzz_target(ipc_message SOURCES fuzz/ipc_message.cpp foundation/ipc.cpp LIBS PkgConfig::GLIB)
ivrel_fuzz_target(web_address SOURCES fuzz/web_address.cpp foundation/address.cpp foundation/socket_host.cpp
  LIBS PkgConfig::GLIB)
ivrel_fuzz_target(servers_ini SOURCES fuzz/servers_ini.cpp foundation/server_store.cpp
  foundation/server_profile.cpp LIBS PkgConfig::GLIB)

# Session program: what servers print to the companion's scripts. The fuzz
# build compiles the release host's file without the main build's setting.
ivrel_fuzz_target(companion_output SOURCES fuzz/companion_output.cpp session/companion_answer.cpp
  session/browser_link.cpp foundation/ipc.cpp foundation/address.cpp foundation/socket_host.cpp
  foundation/companion_release.cpp LIBS PkgConfig::GLIB)
if(TARGET companion_output)
  target_compile_definitions(companion_output PRIVATE IVREL_RELEASE_HOST="fuzz.invalid")
endif()

# SSH transport: the wire reader and base64 key text, host-key and signature blobs,
# and the packet reader for every framing.
ivrel_fuzz_target(ssh_wire_reader
  SOURCES fuzz/ssh_wire_reader.cpp ssh/transport/wire.cpp ssh/transport/base64.cpp ssh/transport/transport.cpp ssh/transport/crypto.cpp
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(ssh_hostkey_blob
  SOURCES fuzz/ssh_hostkey_blob.cpp ssh/transport/hostkey.cpp ssh/transport/wire.cpp ssh/transport/base64.cpp ssh/transport/transport.cpp
          ssh/transport/crypto.cpp ssh/transport/crypto_pkey.cpp
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(ssh_packet_reader
  SOURCES fuzz/ssh_packet_reader.cpp fuzz/ssh_transport_handlers.cpp ssh/transport/packet.cpp
          ssh/transport/dispatch.cpp ssh/transport/wire.cpp ssh/transport/base64.cpp ssh/transport/transport.cpp ssh/transport/crypto.cpp
          ssh/transport/cipher.cpp ssh/transport/chachapoly.cpp ssh/transport/mac.cpp ssh/transport/comp.cpp
  LIBS OpenSSL::Crypto ZLIB::ZLIB)

# Device pairing
set(IVREL_PAIRING_MESSAGE_SOURCES pairing/pairing_message.cpp pairing/pairing_identity.cpp
  pairing/pairing_codec.cpp ssh/transport/base64.cpp)
ivrel_fuzz_target(pairing_link SOURCES fuzz/pairing_link.cpp pairing/pairing_link.cpp pairing/pairing_codec.cpp ssh/transport/base64.cpp
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(pairing_created SOURCES fuzz/pairing_created.cpp ${IVREL_PAIRING_MESSAGE_SOURCES}
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(pairing_access_request SOURCES fuzz/pairing_access_request.cpp
  ${IVREL_PAIRING_MESSAGE_SOURCES} LIBS OpenSSL::Crypto)
ivrel_fuzz_target(pairing_grant SOURCES fuzz/pairing_grant.cpp ${IVREL_PAIRING_MESSAGE_SOURCES}
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(pairing_offer SOURCES fuzz/pairing_offer.cpp ${IVREL_PAIRING_MESSAGE_SOURCES}
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(pairing_public_key SOURCES fuzz/pairing_public_key.cpp pairing/pairing_identity.cpp
  pairing/pairing_codec.cpp ssh/transport/base64.cpp LIBS OpenSSL::Crypto)
# The grant command's output as the sharing device reads it.
ivrel_fuzz_target(pairing_grant_output SOURCES fuzz/pairing_grant_output.cpp pairing/grant_command.cpp
  pairing/pairing_identity.cpp pairing/pairing_codec.cpp ssh/transport/base64.cpp LIBS OpenSSL::Crypto PkgConfig::GLIB)

# Bridge frames as the desktop client decodes them.
ivrel_fuzz_target(bridge_frame_decode SOURCES fuzz/bridge_frame_decode.cpp ssh/bridge/bridge_frame.cpp)
# Helper output as it goes into error messages.
ivrel_fuzz_target(bridge_server_text SOURCES fuzz/bridge_server_text.cpp ssh/bridge/bridge_text.cpp)
# Helper frames as the socket service takes them, and the answers they give.
ivrel_fuzz_target(socket_service_answers SOURCES fuzz/socket_service_answers.cpp
  ssh/bridge/socket_service_frames.cpp ssh/bridge/bridge_frame.cpp ssh/bridge/bridge_text.cpp)
# An installer's report and a platform text as the bridge client reads them.
ivrel_fuzz_target(bridge_install_report SOURCES fuzz/bridge_install_report.cpp ssh/bridge/bridge_script_report.cpp)
# http-unix.allow lines as the socket-bridge helper reads them.
ivrel_fuzz_target(bridge_helper_allowlist SOURCES fuzz/bridge_helper_allowlist.cpp bridge-helper/helper_allowlist.c)
# http-pipe.allow lines and pipe names as the Windows helper reads them.
ivrel_fuzz_target(windows_pipe_allowlist SOURCES fuzz/windows_pipe_allowlist.cpp bridge-windows/pipe_text.cpp)
# activations.tsv rows as the Windows helper reads them.
ivrel_fuzz_target(windows_activation_rows SOURCES fuzz/windows_activation_rows.cpp bridge-windows/activation_rows.cpp
  bridge-windows/pipe_text.cpp)

# Local web proxies: target classification and rewriting; HTTP heads and bodies
set(IVREL_PROXY_MESSAGE_SOURCES ssh/proxy/forward_target.cpp ssh/proxy/http_message.cpp
  ssh/proxy/http_rewrite.cpp ssh/proxy/http_text.cpp ssh/proxy/http_parse.cpp ssh/proxy/http_auth.cpp ssh/transport/base64.cpp
  ssh/proxy/proxy_buffer.cpp ssh/proxy/proxy_credentials.cpp foundation/address.cpp foundation/socket_host.cpp
  ssh/transport/wire.cpp ssh/transport/transport.cpp ssh/transport/crypto.cpp)
ivrel_fuzz_target(proxy_target SOURCES fuzz/proxy_target.cpp ${IVREL_PROXY_MESSAGE_SOURCES}
  LIBS fuzz_llhttp OpenSSL::Crypto PkgConfig::GLIB)
# SOCKS5 handshakes as the SOCKS server reads them.
ivrel_fuzz_target(socks_request SOURCES fuzz/socks_request.cpp ssh/proxy/socks_handshake.cpp
  ssh/proxy/proxy_credentials.cpp ssh/proxy/forward_target.cpp foundation/address.cpp foundation/socket_host.cpp
  LIBS OpenSSL::Crypto PkgConfig::GLIB)
ivrel_fuzz_target(proxy_http_head SOURCES fuzz/proxy_http_head.cpp ssh/proxy/tests/http_exchange_driver.cpp
  ssh/proxy/http_proxy_conn.cpp ssh/proxy/http_proxy_exchange.cpp ssh/dispatch/queue.cpp ssh/dispatch/source.cpp
  ${IVREL_PROXY_MESSAGE_SOURCES} LIBS fuzz_llhttp OpenSSL::Crypto PkgConfig::GLIB)

# SSH transport: private-key files and the agent client's answers.
set(IVREL_SSH_KEYFILE_SOURCES ssh/transport/keyfile.cpp ssh/transport/keyfile_keys.cpp
  ssh/transport/keyfile_openssh.cpp ssh/transport/bcrypt_pbkdf.cpp ssh/transport/blowfish.cpp
  ssh/transport/cipher.cpp ssh/transport/chachapoly.cpp ssh/transport/hostkey.cpp ssh/transport/crypto.cpp
  ssh/transport/crypto_pkey.cpp ssh/transport/wire.cpp ssh/transport/base64.cpp ssh/transport/transport.cpp)
ivrel_fuzz_target(ssh_keyfile_openssh SOURCES fuzz/ssh_keyfile_openssh.cpp ${IVREL_SSH_KEYFILE_SOURCES}
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(ssh_keyfile_pem SOURCES fuzz/ssh_keyfile_pem.cpp ${IVREL_SSH_KEYFILE_SOURCES}
  LIBS OpenSSL::Crypto)
ivrel_fuzz_target(ssh_agent_answers SOURCES fuzz/ssh_agent_answers.cpp ssh/transport/agent.cpp
  ssh/transport/agent_unix.cpp ssh/transport/wire.cpp ssh/transport/base64.cpp ssh/transport/transport.cpp ssh/transport/crypto.cpp
  LIBS OpenSSL::Crypto)

# Sandboxed browser: a session program's messages, the new-key guide's key line.
ivrel_fuzz_target(browser_key_line SOURCES fuzz/browser_key_line.cpp browser/key_guide_commands.cpp
  LIBS PkgConfig::GLIB)
ivrel_fuzz_target(browser_session_message SOURCES fuzz/browser_session_message.cpp browser/session_messages.cpp
  foundation/ipc.cpp foundation/address.cpp foundation/socket_host.cpp foundation/server_profile.cpp
  LIBS PkgConfig::GLIB)

# Launcher: the server list text that the sandboxed browser sends.
ivrel_fuzz_target(server_list_text SOURCES fuzz/server_list_text.cpp launcher/server_list_text.cpp
  foundation/server_profile.cpp LIBS PkgConfig::GLIB)

# This PC: SOCKS5 requests from the browser's relay, and the local
# allowlist and homepage files. The fuzz build compiles the release host's
# file without the main build's setting.
set(IVREL_LOCAL_RULES_SOURCES local/reachability.cpp bridge-helper/helper_allowlist.c foundation/address.cpp foundation/socket_host.cpp
  foundation/companion_release.cpp)
ivrel_fuzz_target(local_socks_request SOURCES fuzz/local_socks_request.cpp local/socks_request.cpp
  ${IVREL_LOCAL_RULES_SOURCES} LIBS PkgConfig::GLIB)
ivrel_fuzz_target(local_config_text SOURCES fuzz/local_config_text.cpp ${IVREL_LOCAL_RULES_SOURCES}
  LIBS PkgConfig::GLIB)
foreach(_target local_socks_request local_config_text)
  if(TARGET ${_target})
    target_compile_definitions(${_target} PRIVATE IVREL_RELEASE_HOST="fuzz.invalid")
  endif()
endforeach()
