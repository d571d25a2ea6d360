/*
 * Builds the text of one trace-log record for a SOAP exchange, framed by two asterisk lines at
 * each end, with every line ending in CRLF. TraceTime renders epoch seconds as a UTC timestamp.
 * PostTraceRecord and GetTraceRecord then append labelled fields in a fixed order: the POST form
 * adds header processors, SOAPAction, next hop and the request message, and the GET form adds the
 * query string and always states SOAP version 1.2. Both leave out the response section when the
 * status is 204.
 */
#include "server/soap/trace_record.h"

#include <time.h>

#include <ctime>

#include "platform/text/text.h"

namespace server {

std::string TraceTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[64];
  // The month comes from %b, so it is an abbreviated name such as "Jan" rather than a number.
  std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S", &utc);
  return text;
}

std::string PostTraceRecord(const PostTrace& in) {
  std::string out = "*\r\n*\r\nTime: ";
  out += TraceTime(in.time);
  // The version is stored in tenths: the default 12 times 0.1 prints as "1.2" under %.1f.
  out += text::FormatCapped(127, "\r\nSOAP Version: %.1f", in.version * 0.1);
  out += "\r\nRequest URI: ";
  out.append(in.endpoint_uri).append(in.extra_path);
  // in.endpoint is dereferenced here and below, so callers must set it.
  if (!in.endpoint->header_processing_prog_ids.empty()) {
    out += "\r\nHeader Processor ProgID's:";
    for (const std::u16string& id : in.endpoint->header_processing_prog_ids) {
      out += ' ';
      out += text::Narrow(id);
    }
  }
  out += "\r\nBody Handler ProgID: " + text::Narrow(in.endpoint->body_processing_prog_id);
  out += "\r\nSOAPAction: ";
  out.append(in.soap_action);
  out += "\r\nNode URI: ";
  // An empty node URI is written as a pair of double quotes, so the field never appears blank.
  out += in.endpoint->node_uri.empty() ? "\"\"" : text::Narrow(in.endpoint->node_uri);
  out += "\r\nNext Hop URL: ";
  out += in.next_hop.empty() ? "\"\"" : text::Narrow(in.next_hop);
  out += text::Format("\r\nHTTP Method: POST\r\nHTTP Status: %d\r\n\r\nREQUEST MESSAGE:\r\n\r\n",
                      in.status);
  out.append(in.request);
  if (in.status != 204) {
    out += "\r\n\r\nRESPONSE MESSAGE:\r\n\r\n";
    out.append(in.response);
  }
  out += "\r\n*\r\n*\r\n";
  return out;
}

std::string GetTraceRecord(const SoapCall& call, int64_t now, int status,
                           std::string_view response) {
  // call.endpoint must be non-null. A GET carries no request envelope, so no REQUEST MESSAGE
  // section follows.
  const EndpointInfo& endpoint = *call.endpoint;
  std::string out = "*\r\n*\r\nTime: ";
  out += TraceTime(now);
  out += "\r\nSOAP Version: 1.2";
  out.append("\r\nRequest URI: ").append(call.endpoint_uri).append(call.extra_path);
  out.append("\r\nQuery String: ").append(call.query_string);
  out.append("\r\nBody Handler ProgID: ").append(text::Narrow(endpoint.body_processing_prog_id));
  out.append("\r\nNode URI: ")
      .append(endpoint.node_uri.empty() ? "\"\"" : text::Narrow(endpoint.node_uri));
  out.append("\r\nHTTP Method: GET\r\nHTTP Status: ").append(std::to_string(status)).append("\r\n");
  if (status != 204) out.append("\r\n\r\nRESPONSE MESSAGE:\r\n\r\n").append(response);
  out.append("\r\n*\r\n*\r\n");
  return out;
}

}  // namespace server
