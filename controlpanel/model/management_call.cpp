/*
 * Builds a management call from named parameters, sends it over the app's channel with a digest
 * auth header, and judges the answer. Param collects the parameters in order. Run sends them and,
 * when the call succeeds, coerces integer and boolean out-values back to the type they were sent
 * with. Value and Int look up the values by name afterwards. RunWithRetry repeats an attempt once,
 * and only when the digest state reports an expired nonce.
 */
#include "controlpanel/model/management_call.h"

#include "controlpanel/model/texts.h"
#include "platform/com/byte_array.h"
#include "plugins/digestauth/protocol.h"

namespace controlpanel {

ManagementCall& ManagementCall::Param(std::u16string name, Variant value) {
  names_.push_back(std::move(name));
  // Records the type of each value before the move, so Run can coerce the answer back to that
  // type.
  in_types_.push_back(value.vt);
  values_.push_back(std::move(value));
  return *this;
}

bool ManagementCall::Run() {
  WaitCursor wait(ui_);
  ManagementChannel& channel = app_.Channel();
  // A probe call reuses the current message without creating a new one. Otherwise, a failed
  // CreateMessage ends the call before any auth header is added.
  if (!probe_ && !channel.CreateMessage()) return false;
  app_.AddAuthHeader(probe_);
  Variant result;
  bool invoked = false;
  ui_.RunExchange([&] {
    invoked = channel.Invoke(method_, names_.data(), values_.data(),
                             static_cast<int32_t>(values_.size()), result.Receive());
  });
  // The request and response texts are shown whatever the outcome, and before the auth checks
  // below.
  if (app_.GetSettings().view_buffers) {
    ui_.ShowBuffer(texts::kRequestMessageCaption, channel.LastRequest());
    ui_.ShowBuffer(texts::kResponseMessageCaption, channel.LastResponse());
  }
  app_.ReadAuthHeader();
  // Every condition must hold: the invoke succeeded, the result is a true VT_BOOL, the response is
  // not a fault, the auth status is Authenticated when that is required, and the server proof
  // verifies.
  bool ok = invoked && result.vt == VT_BOOL && com::IsTrue(result.boolVal) &&
            !channel.IsFaultResponse() &&
            (!require_authenticated_ || app_.Digest().status == digestauth::kStatusAuthenticated) &&
            app_.VerifyServerAuth();
  // An answer's value of another type would otherwise be read as garbage.
  for (size_t i = 0; ok && i < values_.size(); ++i) {
    // Only integer and boolean parameters are coerced back; values of any other sent type keep
    // whatever type the answer wrote.
    if (in_types_[i] == VT_I4 || in_types_[i] == VT_BOOL) {
      ok = SUCCEEDED(values_[i].ChangeType(in_types_[i]));
    }
  }
  return ok;
}

const VARIANT* ManagementCall::Value(std::u16string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    // When a name was added twice, the first match wins. The pointer points into values_, so a
    // later Param can invalidate it.
    if (names_[i] == name) return &values_[i];
  }
  return nullptr;
}

int32_t ManagementCall::Int(std::u16string_view name) const {
  const VARIANT* v = Value(name);
  // Returns 0 both for a missing name and for a value that is not VT_I4, so callers cannot tell
  // either case from a real zero.
  return v != nullptr && v->vt == VT_I4 ? v->lVal : 0;
}

bool RunWithRetry(CControlPanelApp& app, const std::function<bool()>& attempt) {
  if (attempt()) return true;
  // Only an expired nonce earns a second try. Any other failure returns false at once, and the
  // result of the second try is final.
  if (!app.Digest().expired_nonce) return false;
  return attempt();
}

}  // namespace controlpanel
