// The standard gRPC server and client metrics, kept in the default registry:
// "grpc_server_started_total", "grpc_server_handled_total",
// "grpc_server_msg_received_total", "grpc_server_msg_sent_total",
// "grpc_server_handling_seconds" (once turned on) and their
// "grpc_client_..." counterparts, labelled by "grpc_type", "grpc_service",
// "grpc_method" (and "grpc_code" for the handled counts).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/v1/clients.h"
#include "pkg/api/v1/server.h"

namespace ow::observability {

enum class RPCType { kUnary, kClientStream, kServerStream, kBidiStream };
RPCType RPCTypeOf(bool client_streaming, bool server_streaming);
// "unary", "client_stream", "server_stream", "bidi_stream".
std::string_view RPCTypeName(RPCType type);
// "OK", "Canceled", ... "Unauthenticated"; "Code(<n>)" for any other number.
std::string CodeName(int code);
// The code a call ends with for `error`: its status code, Unknown without one.
int CodeOf(const Error& error);
// "/pkg.Service/Method" -> {"pkg.Service", "Method"}; {"unknown", "unknown"} without a second
// slash.
std::pair<std::string_view, std::string_view> SplitMethodName(std::string_view full_method);

// Server side.
// Counts each call: started on entry, handled with its code on the way out,
// messages received and sent (unary: one in on entry, one out on success;
// streams: each successful receive and send on the stream).
api::v1::UnaryServerInterceptor UnaryServerMetricsInterceptor();
api::v1::StreamServerInterceptor StreamServerMetricsInterceptor();
// Turns on "grpc_server_handling_seconds" (default buckets .005 to 10 s).
void EnableHandlingTimeHistogram();
// Makes every series of each method at 0: started, handled for every code,
// received, sent and, when turned on already, the histogram.
void InitializeMetrics(const std::vector<api::v1::MethodInfo>& methods);

// Client side: what the client steps report of each call.
void OnClientCallStarted(std::string_view full_method, RPCType type);
void OnClientCallHandled(std::string_view full_method, RPCType type, int code);
void OnClientMsgSent(std::string_view full_method, RPCType type);
void OnClientMsgReceived(std::string_view full_method, RPCType type);
// A unary call: started, one message sent, one received when it succeeded,
// handled with its code.
api::v1::ClientInterceptor UnaryClientMetricsInterceptor();
// Opening a stream: started, and handled when opening fails. The owner of an
// open stream reports its messages and its end through the hooks above.
api::v1::ClientInterceptor StreamClientMetricsInterceptor();

}  // namespace ow::observability
