/*
 * Counts open payload files across the process against a settable budget, and supplies the default
 * payload storage. A PayloadFileSlot adds one to the count through Acquire only while it is under
 * the budget, and gives it back on Release, move-assignment or destruction.
 */
#include "dime/resources.h"

#include <atomic>

namespace dime {

namespace {

// UINT64_MAX leaves the budget unbounded until SetPayloadFileBudget lowers it.
std::atomic<uint64_t> g_payload_file_budget{UINT64_MAX};
std::atomic<uint64_t> g_open_payload_files{0};

}  // namespace

void SetPayloadFileBudget(uint64_t files) { g_payload_file_budget.store(files); }
uint64_t PayloadFileBudget() { return g_payload_file_budget.load(); }
uint64_t OpenPayloadFiles() { return g_open_payload_files.load(); }

PayloadFileSlot& PayloadFileSlot::operator=(PayloadFileSlot&& other) noexcept {
  if (this != &other) {
    // What this slot held is released first, so a slot moved over another is not counted twice.
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

bool PayloadFileSlot::Acquire() {
  if (held_) return true;
  uint64_t open = g_open_payload_files.load();
  do {
    if (open >= g_payload_file_budget.load()) return false;
  } while (!g_open_payload_files.compare_exchange_weak(open, open + 1));
  held_ = true;
  return true;
}

void PayloadFileSlot::Release() {
  if (held_) g_open_payload_files.fetch_sub(1);
  held_ = false;
}

HRESULT DimeResources::CreateStorage(IStorage** storage) {
  return StgCreateSpillingDocfile(
      STGM_DELETEONRELEASE | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
      kPayloadMemoryBytes, storage);
}

DimeResources& DimeResources::Default() {
  static DimeResources resources;
  return resources;
}

}  // namespace dime
