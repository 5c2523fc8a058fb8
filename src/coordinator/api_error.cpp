/*
 * Puts a thrown ApiError into its JSON answer and builds the shared refusals; unauthorized(), for
 * example, becomes a 401 with {"error":"unauthorized"}.
 */
#include "coordinator/api_error.hpp"

#include "coordinator/http_message.hpp"
#include "core/json.hpp"

namespace coordinator {

Response ApiError::into_response() const {
  std::string body = "{\"error\":";
  json::write_string(body, message());
  body += '}';
  return Response::json(status_, std::move(body));
}

ApiError unauthorized() { return ApiError(401, "unauthorized"); }

ApiError database_unavailable() { return ApiError(500, "database unavailable"); }

}  // namespace coordinator
