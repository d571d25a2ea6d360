/*
 * Exercises CallByName and NotUnderstoodLiteral. A RecordingPlugin on the stack stands in for a
 * plug-in: it records the names looked up, the member invoked, the id-value pairs it receives and
 * whether the result variant arrived zeroed, then answers with a scripted 16-bit value and
 * HRESULTs. The tests check name order, argument pairing, how each ResultRule reads the answer,
 * which stage a failure reports, and the exact literal text.
 */
#include "message/plugin_contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace message {
namespace {

// A plug-in on the test's stack that records how it was called and answers
// with a scripted result.
class RecordingPlugin final : public IDispatch {
 public:
  // Hands out itself for any interface id, and AddRef and Release return fixed counts, so nothing
  // frees the object through COM and it can live on the test's stack.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) {
      seen_names.emplace_back(BstrView(names[i]));
      // The member gets 7 and the argument ids run backwards: for the names Method, first, second,
      // first gets 1 and second gets 0, so a caller that paired values by position instead of by
      // the returned id would fail the test.
      ids[i] = i == 0 ? 7 : static_cast<DISPID>(count - 1 - i);  // arguments reversed
    }
    return names_result;
  }
  HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    invoked_member = member;
    method_call = flags == DISPATCH_METHOD;
    // Invoke dereferences result even when the caller of CallByName passes none, so the call must
    // supply its own variant; the byte scan records whether it came in all zeros.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(result);
    result_zeroed = true;
    for (size_t i = 0; i < sizeof(VARIANT); ++i) result_zeroed = result_zeroed && bytes[i] == 0;
    // Pairs each named id with the value at the same index, keeping only the first character of a
    // BSTR and a question mark for any other type.
    for (UINT k = 0; k < params->cNamedArgs; ++k) {
      seen_args.push_back(std::to_string(params->rgdispidNamedArgs[k]) + "=" +
                         (params->rgvarg[k].vt == VT_BSTR
                              ? std::string(1, static_cast<char>(params->rgvarg[k].bstrVal[0]))
                              : std::string("?")));
    }
    // With set_result off the result variant stays as it arrived, all zeros.
    if (set_result) {
      result->vt = answer_type;
      result->iVal = answer_value;
    }
    return invoke_result;
  }

  HRESULT names_result = S_OK;
  HRESULT invoke_result = S_OK;
  bool set_result = true;
  VARTYPE answer_type = VT_BOOL;
  SHORT answer_value = VARIANT_TRUE;
  std::vector<std::u16string> seen_names;
  std::vector<std::string> seen_args;
  DISPID invoked_member = 0;
  bool method_call = false;
  bool result_zeroed = false;
};

// Calls Method with text a named first and text b named second, and passes no result pointer.
CallOutcome Call(RecordingPlugin& plugin, ResultRule rule) {
  static constexpr std::u16string_view kNames[] = {u"first", u"second"};
  Variant args[2];
  args[0] = Variant::FromText(u"a");
  args[1] = Variant::FromText(u"b");
  return CallByName(&plugin, u"Method", kNames, AsVariants(args, 2), rule);
}

TEST(CallByNameTest, NamesArgumentsInOrderWithAZeroedResult) {
  RecordingPlugin plugin;
  const CallOutcome outcome = Call(plugin, ResultRule::ExactlyTrue);
  EXPECT_EQ(outcome.status, CallStatus::Ok);
  EXPECT_EQ(plugin.seen_names, (std::vector<std::u16string>{u"Method", u"first", u"second"}));
  EXPECT_EQ(plugin.invoked_member, 7);
  EXPECT_TRUE(plugin.method_call);
  // Each argument goes with the id its own name got.
  EXPECT_EQ(plugin.seen_args, (std::vector<std::string>{"1=a", "0=b"}));
  EXPECT_TRUE(plugin.result_zeroed);
}

TEST(CallByNameTest, ResultRulesReadOnlyTheSixteenBitValue) {
  struct Case {
    const char* name;
    bool set;
    VARTYPE vt;
    SHORT value;
    bool exactly_true, not_zero;
  };
  // VT_I2 -1 has the same 16 bits as VARIANT_TRUE, so ExactlyTrue accepts it though the type is
  // not VT_BOOL; VT_I4 1 passes only NotZero; an untouched result stays zero and fails both rules.
  const Case cases[] = {
      {"VT_BOOL true", true, VT_BOOL, VARIANT_TRUE, true, true},
      {"VT_BOOL false", true, VT_BOOL, VARIANT_FALSE, false, false},
      {"integer 1", true, VT_I4, 1, false, true},
      {"no type check: VT_I2 0xFFFF", true, VT_I2, -1, true, true},
      {"result left untouched", false, VT_EMPTY, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ResultRule rule : {ResultRule::ExactlyTrue, ResultRule::NotZero}) {
      RecordingPlugin plugin;
      plugin.set_result = c.set;
      plugin.answer_type = c.vt;
      plugin.answer_value = c.value;
      const CallOutcome outcome = Call(plugin, rule);
      EXPECT_EQ(outcome.result, rule == ResultRule::ExactlyTrue ? c.exactly_true : c.not_zero);
    }
  }
}

// A failed name lookup ends the call before Invoke, so no argument is seen; a failed Invoke
// reports its HRESULT and a false result.
TEST(CallByNameTest, StagesOfFailure) {
  RecordingPlugin names;
  names.names_result = DISP_E_UNKNOWNNAME;
  EXPECT_EQ(Call(names, ResultRule::NotZero).status, CallStatus::NamesFailed);
  EXPECT_TRUE(names.seen_args.empty());

  RecordingPlugin invoke;
  invoke.invoke_result = E_FAIL;
  const CallOutcome outcome = Call(invoke, ResultRule::NotZero);
  EXPECT_EQ(outcome.status, CallStatus::InvokeFailed);
  EXPECT_EQ(outcome.hr, E_FAIL);
  EXPECT_FALSE(outcome.result);
}

TEST(NotUnderstoodLiteralTest, WrittenByteExact) {
  EXPECT_EQ(NotUnderstoodLiteral(u"urn:a", u"x").View(),
            u"<SOAP-ENV:NotUnderstood qname=\"ns:x\" "
            u"xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ns=\"urn:a\" />");
  // xmlns:ns="" is no XML 1.0: a block in no namespace is named bare.
  EXPECT_EQ(NotUnderstoodLiteral(u"", u"x").View(),
            u"<SOAP-ENV:NotUnderstood qname=\"x\" "
            u"xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" />");
}

}  // namespace
}  // namespace message
