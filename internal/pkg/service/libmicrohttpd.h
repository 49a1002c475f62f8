// libmicrohttpd, loaded when the first HTTP connection comes: its constructor initialises
// gnutls, so an agent that never sees an HTTP client would map gnutls and its crypto for nothing.
#pragma once

#include <microhttpd.h>

#include "lib/base/error.h"

namespace ow::service {

// clang-format off
#define OW_LIBMICROHTTPD_FUNCTIONS(X) \
  X(MHD_add_connection) \
  X(MHD_add_response_header) \
  X(MHD_create_response_from_buffer) \
  X(MHD_destroy_response) \
  X(MHD_get_connection_info) \
  X(MHD_get_connection_values_n) \
  X(MHD_queue_response) \
  X(MHD_start_daemon) \
  X(MHD_stop_daemon)
// clang-format on

// The functions this package calls, by their libmicrohttpd names.
struct Libmicrohttpd {
#define OW_LIBMICROHTTPD_POINTER(name) decltype(&::name) name = nullptr;
  OW_LIBMICROHTTPD_FUNCTIONS(OW_LIBMICROHTTPD_POINTER)
#undef OW_LIBMICROHTTPD_POINTER
};

// Loads the library at the first call; later calls give the same result.
const Result<Libmicrohttpd>& LoadLibmicrohttpd();

// The loaded library; only once LoadLibmicrohttpd has succeeded.
inline const Libmicrohttpd& Mhd() { return *LoadLibmicrohttpd(); }

}  // namespace ow::service
