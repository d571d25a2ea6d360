// A request logger that keeps the trace records the server writes, for tests
// that read them back; request lines and rotation are dropped.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/request_log.h"

namespace server_testing {

class TraceCapture final : public server::RequestLogger {
 public:
  void LogRequest(const server::RequestRecord&) override {}
  void WriteTraceRecord(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu);
    records.emplace_back(record);
  }
  void RotateLogs() override {}

  std::mutex mu;
  std::vector<std::string> records;  // Guarded by mu.
};

}  // namespace server_testing
