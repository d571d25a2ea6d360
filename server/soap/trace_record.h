// The SOAP trace record of one exchange, as the trace log keeps it: the
// time, what the endpoint is, the request and the response. A POST's record
// carries the request envelope; a GET has none and carries its query string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/base.h"
#include "server/http/soap_dispatch.h"

namespace server {

// "dd/Mon/yyyy:hh:mm:ss" in UTC.
std::string TraceTime(int64_t seconds);

struct PostTrace {
  int64_t time = 0;
  LONG version = 12;
  std::string_view endpoint_uri;
  std::string_view extra_path;
  const EndpointInfo* endpoint = nullptr;
  std::string_view soap_action;
  std::u16string next_hop;
  int status = 0;
  std::string_view request;
  std::string_view response;
};

std::string PostTraceRecord(const PostTrace& in);
std::string GetTraceRecord(const SoapCall& call, int64_t now, int status,
                           std::string_view response);

}  // namespace server
