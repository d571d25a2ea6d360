// Reads that a proxy in another process may answer without calling back. An
// object passed as an argument of a cross-process call can offer a plan: the
// connection takes the answers of its reads before the call leaves and sends
// them with the reference, and the callee's proxy answers those reads from
// them until a call through the proxy that the plan does not list as keeping
// them, until the proxy itself is sent on, and at the latest when the call
// that carried the reference returns. The owner offers only reads whose
// answers cannot change while the call runs unless the callee changes them
// through that proxy.
#pragma once

#include <cstddef>

#include "platform/base/base.h"

namespace com::remote {

// A read answered from the snapshot: the method `dispid` called with
// DISPATCH_METHOD and no named arguments, either with no arguments and its
// answer in the call's result (`out` is VT_EMPTY), or with one [out]
// argument of type VT_BYREF | `out`. Answers must be plain values (no
// objects, no arrays); a read that fails is left to a real call.
struct SnapshotRead {
  DISPID dispid;
  VARTYPE out;
};

struct CallSnapshotPlan {
  const SnapshotRead* reads = nullptr;
  size_t read_count = 0;
  // Methods that change no answer of `reads`: calls of them through the
  // proxy keep the snapshot. Any other call drops it first.
  const DISPID* keeps = nullptr;
  size_t keep_count = 0;
};

// In-process only: asked by the connection that sends the object.
class ICallSnapshot : public IUnknown {
 public:
  static constexpr IID kIid =  // {7E2A4C19-5B3D-4F60-8A71-C2D94E0B6F35}
      {0x7E2A4C19, 0x5B3D, 0x4F60, {0x8A, 0x71, 0xC2, 0xD9, 0x4E, 0x0B, 0x6F, 0x35}};
  // The plan; its lists stay valid as long as the object lives.
  virtual HRESULT GetCallSnapshotPlan(CallSnapshotPlan* plan) = 0;
};

}  // namespace com::remote
