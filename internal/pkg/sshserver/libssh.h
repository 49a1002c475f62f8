// libssh, loaded when the first SSH connection comes: an agent that never sees an SSH client
// does not map it, nor the Kerberos libraries it pulls in.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "lib/base/error.h"

namespace ow::sshserver {

// clang-format off
#define OW_LIBSSH_FUNCTIONS(X) \
  X(ssh_bind_accept_fd) \
  X(ssh_bind_free) \
  X(ssh_bind_new) \
  X(ssh_bind_options_set) \
  X(ssh_channel_close) \
  X(ssh_channel_free) \
  X(ssh_channel_new) \
  X(ssh_channel_read) \
  X(ssh_channel_request_send_exit_status) \
  X(ssh_channel_send_eof) \
  X(ssh_channel_window_size) \
  X(ssh_channel_write) \
  X(ssh_channel_write_stderr) \
  X(ssh_disconnect) \
  X(ssh_event_add_fd) \
  X(ssh_event_add_session) \
  X(ssh_event_dopoll) \
  X(ssh_event_free) \
  X(ssh_event_new) \
  X(ssh_event_remove_fd) \
  X(ssh_event_remove_session) \
  X(ssh_free) \
  X(ssh_get_clientbanner) \
  X(ssh_get_error) \
  X(ssh_get_fd) \
  X(ssh_get_status) \
  X(ssh_handle_key_exchange) \
  X(ssh_is_connected) \
  X(ssh_key_cmp) \
  X(ssh_key_free) \
  X(ssh_key_type) \
  X(ssh_key_type_from_name) \
  X(ssh_key_type_to_char) \
  X(ssh_new) \
  X(ssh_pki_export_pubkey_base64) \
  X(ssh_pki_import_privkey_base64) \
  X(ssh_pki_import_pubkey_base64) \
  X(ssh_remove_channel_callbacks) \
  X(ssh_set_auth_methods) \
  X(ssh_set_blocking) \
  X(ssh_set_channel_callbacks) \
  X(ssh_set_server_callbacks) \
  X(ssh_string_free_char)
// clang-format on

// The functions this package calls, by their libssh names.
struct Libssh {
#define OW_LIBSSH_POINTER(name) decltype(&::name) name = nullptr;
  OW_LIBSSH_FUNCTIONS(OW_LIBSSH_POINTER)
#undef OW_LIBSSH_POINTER
};

// Loads the library at the first call; later calls give the same result.
const Result<Libssh>& LoadLibssh();

// The loaded library; only once LoadLibssh has succeeded.
inline const Libssh& Ssh() { return *LoadLibssh(); }

}  // namespace ow::sshserver
