/*
 * Turns VARIANTs into short comparable text and builds ScriptedMessage's summary from its record,
 * so a test checks one narrow string.
 */
#include "server/soap/testing/scripted_message.h"

#include <string>

#include "platform/text/text.h"

namespace server_testing {

// Arrays are walked over their own first-dimension bounds, and each element is described
// recursively and joined by commas.
std::u16string DescribeValue(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return u"e";
    case VT_BSTR:
      return u"s:" + std::u16string(BstrView(v.bstrVal));
    case VT_I4:
      return u"i:" + text::Widen(std::to_string(v.lVal));
    case VT_ARRAY | VT_VARIANT: {
      std::u16string out = u"a:[";
      // If the bound calls fail, these defaults make the loop run zero times.
      LONG low = 0, high = -1;
      SafeArrayGetLBound(v.parray, 1, &low);
      SafeArrayGetUBound(v.parray, 1, &high);
      for (LONG i = low; i <= high; ++i) {
        Variant item;
        SafeArrayGetElement(v.parray, &i, &item);
        if (i != low) out += u",";
        out += DescribeValue(item);
      }
      return out + u"]";
    }
    default:
      return u"t" + text::Widen(std::to_string(v.vt));
  }
}

std::string ScriptedMessage::Summary() const {
  std::u16string out;
  // Only the last fault recorded is reported, and return values and out parameters are left out.
  if (HasFault()) {
    const ScriptedFault& fault = faults.back();
    out = u"fault " + fault.code + u" " + fault.text;
    if (!fault.subcode.empty()) out += u" sub=" + fault.subcode;
    if (!fault_detail.empty()) out += u" detail " + fault_detail;
    for (const std::u16string& h : fault_headers) out += u" header " + h;
  } else {
    out = u"ok";
    if (return_set) out += u" return=" + DescribeValue(return_value);
    for (const FakeParam& p : out_params) out += u" " + p.name + u"=" + DescribeValue(p.value);
    if (!response_body.empty()) out += u" body=" + response_body;
  }
  return text::Narrow(out);
}

}  // namespace server_testing
