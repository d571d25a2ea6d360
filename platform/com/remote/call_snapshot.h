// Answers that a proxy in another process may give without calling back. An
// object passed as an argument of a cross-process call can offer a plan: the
// connection takes the answers before the call leaves and sends them with the
// reference, and the callee's proxy answers from them until a call through
// the proxy that the plan does not list as keeping them, until the proxy
// itself is sent on, and at the latest when the call that carried the
// reference returns. The owner offers only answers that cannot change while
// the call runs unless the callee changes them through that proxy.
//
// A call answered this way that changes the object (taking a header block out
// of a message, adding one) is still made on the object: it travels in a
// one-way frame ahead of the next frame that could observe it (the proxy's
// next call that is not answered, its release, the call's reply), and the
// object must then give the answer it gave in advance, or the carrying call
// fails.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/base/base.h"
#include "platform/com/variant.h"

namespace com::remote {

// An answer the owner gives in advance to calls of the method `dispid`
// (DISPATCH_METHOD, no named arguments) whose by-value arguments are `match`,
// in order (plain values, compared exactly), or to any call of it when
// `match` is empty; a call matching no answer of a method that has some is
// made on the object. The by-reference arguments, all pure outputs, get
// `outs` in order (a VT_BYREF | VT_VARIANT one takes any value, another must
// have the value's type), the result gets `result`. Values may hold plain
// values, arrays and structs (which cross by value), no other objects; an
// answer that cannot cross makes its calls go to the object.
struct CallAnswer {
  DISPID dispid = 0;
  std::vector<Variant> match;
  std::vector<Variant> outs;
  Variant result;
  HRESULT hr = S_OK;
  // The call changes the object: it is still made there (see above), and
  // only its result and HRESULT are held to the answer.
  bool replay = false;
  // Answers one call only: the same call again is made on the object.
  bool once = false;
  // Answers nothing: the calls it matches are made on the object.
  bool ask = false;
};

struct CallSnapshotPlan {
  // Methods that change no answer of the snapshot: calls of them through the
  // proxy keep it. Any other call drops it first (an answered one after it
  // is answered).
  const DISPID* keeps = nullptr;
  size_t keep_count = 0;
  // Answers that are the same on every call, none of them once. With `keeps`
  // they go to a peer once per connection, so both lists must stay valid,
  // and the same, as long as the process.
  const std::vector<CallAnswer>* fixed = nullptr;
  // This call's answers, filled by the owner when the object is sent; they
  // come before the fixed ones.
  std::vector<CallAnswer> answers;
};

// In-process only: asked by the connection that sends the object.
class ICallSnapshot : public IUnknown {
 public:
  static constexpr IID kIid =  // {7E2A4C19-5B3D-4F60-8A71-C2D94E0B6F35}
      {0x7E2A4C19, 0x5B3D, 0x4F60, {0x8A, 0x71, 0xC2, 0xD9, 0x4E, 0x0B, 0x6F, 0x35}};
  virtual HRESULT GetCallSnapshotPlan(CallSnapshotPlan* plan) = 0;
};

}  // namespace com::remote
