/*
 * Answers one batch command per stream: the JSON payload is decoded into a request, the operation
 * is looked up in a fixed table, and its handler builds the response that is written back before
 * our sending side is closed. Handlers only compute a response and never touch the stream. The
 * restart itself is therefore not done by its handler but by a callback at the very end.
 */
#include "batch/handler.h"

#include "batch/handler_internal.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "relay/frame.h"
#include "relay/messages.h"
#include "scanner/scanner.h"

namespace velto::batch {

using internal::BatchCommandRequest;
using relay::BatchCommandResponse;

namespace {

using base::json::Value;

constexpr std::string_view kAgentRestart = "agent-restart";

}  // namespace

namespace internal {

base::Status DecodeRequest(std::string_view payload, BatchCommandRequest& request) {
  auto body = base::json::Object::Parse(payload);
  if (!body) return std::unexpected(body.error());
  // Both reads run even if one fails, so Operation can be filled in although timeoutS was
  // malformed; the error reply then still names it.
  return base::json::FirstError(
      {body->Read("operation", request.Operation), body->Read("timeoutS", request.Timeout)});
}

}  // namespace internal

using internal::DecodeRequest;

namespace {

BatchCommandResponse Success(const BatchCommandRequest& request, std::string message) {
  return {request.Operation, "success", std::move(message), std::nullopt};
}

BatchCommandResponse handleHeartbeatCheck(const BatchCommandRequest& request) {
  return Success(request, "agent is healthy");
}

BatchCommandResponse handleAgentRestart(const BatchCommandRequest& request) {
  return Success(request, "restart initiated");
}

BatchCommandResponse handleServiceScan(const BatchCommandRequest& request) {
  // Starting from an array makes a scan that finds nothing answer with [] instead of null.
  Value found = Value::array();
  for (const auto& service : scanner::Scan())
    found.push_back(relay::ServiceInfo{service.Name, service.Port}.Encode());
  BatchCommandResponse response = Success(request, "scan complete");
  response.Data = std::move(found);
  return response;
}

using Handler = BatchCommandResponse (*)(const BatchCommandRequest&);
// Serves both dispatch and logging: a name added here becomes callable and is also logged
// unquoted. Names match exactly, letter case included.
constexpr std::pair<std::string_view, Handler> kOperations[] = {
    {"heartbeat-check", handleHeartbeatCheck},
    {kAgentRestart, handleAgentRestart},
    {"service-scan", handleServiceScan},
};

// The operation as a log line shows it: our own names as they are, anything else the relay sent
// quoted, so it cannot forge a line.
std::string Shown(std::string_view operation) {
  for (const auto& entry : kOperations) {
    if (entry.first == operation) return std::string(operation);
  }
  return base::Quote(operation);
}

BatchCommandResponse Run(const BatchCommandRequest& request) {
  for (const auto& [name, handler] : kOperations) {
    if (name == request.Operation) return handler(request);
  }
  return {request.Operation, "error", "unknown operation: " + request.Operation, std::nullopt};
}

// The answer to a payload that could not be read; nobody is told when even that fails.
void sendError(base::Stream& stream, std::string_view operation) {
  (void)relay::WriteMsg(
      stream,
      BatchCommandResponse{std::string(operation), "error", "invalid payload", {}}.Encode());
}

}  // namespace

void HandleBatchCommand(base::Stream& stream, std::string_view payload,
                        const std::function<void()>& on_restart) {
  BatchCommandRequest request;
  if (auto decoded = DecodeRequest(payload, request); !decoded) {
    base::log::Printf("[batch] unmarshal request: {}", decoded.error().text());
    sendError(stream, request.Operation);
    (void)stream.Close();
    return;
  }
  const BatchCommandResponse response = Run(request);
  // A failed write is only logged; closing the stream and a requested restart still follow.
  if (auto written = relay::WriteMsg(stream, response.Encode()); !written) {
    base::log::Printf("[batch] write response: {}", written.error().text());
  }
  // The status is the handler's result and does not say whether the reply was delivered.
  base::log::Printf("[batch] {}: {}", Shown(request.Operation), response.Status);
  (void)stream.Close();
  // Kept last so that the reply is written and the stream closed before the restart begins. An
  // empty callback is allowed and leaves only the reply.
  if (request.Operation == kAgentRestart && on_restart) on_restart();
}

}  // namespace velto::batch
