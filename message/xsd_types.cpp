#include "message/xsd_types.h"

#include "platform/com/variant.h"
#include "xml/namespaces.h"

namespace message {

namespace {

struct XsdType {
  std::u16string_view name;
  int code;
};

// Looked up per value read and per value written: the sizes settle most
// candidates before any text is compared.
constexpr XsdType kTypes[] = {
    {u"string", VT_BSTR},
    {u"int", VT_I4},
    {u"float", VT_R4},
    {u"double", VT_R8},
    {u"boolean", kTypeBoolean},
    {u"unsignedByte", VT_UI1},
    {u"byte", VT_I1},
    {u"short", VT_I2},
    {u"unsignedShort", VT_UI2},
    {u"integer", VT_I4},
    {u"unsignedInt", VT_UI4},
    {u"long", VT_I4},  // 32-bit, as the interfaces carry it
    {u"unsignedLong", VT_UI4},
    {u"decimal", VT_DECIMAL},
    {u"anyType", kTypeAny},
    {u"ur-type", kTypeAny},
    {u"anyURI", kTypeAnyUri},
    {u"date", kTypeDate},
    {u"time", kTypeTime},
    {u"timeInstant", kTypeDateTime},
    {u"dateTime", kTypeDateTime},
    {u"base64", kTypeBase64},
    {u"base64Binary", kTypeBase64},
    {u"hexBinary", kTypeHex},
};

}  // namespace

bool LookupXsdType(std::u16string_view local_name, int* code) {
  for (const XsdType& type : kTypes) {
    if (xml::SameText(type.name, local_name)) {
      *code = type.code;
      return true;
    }
  }
  return false;
}

}  // namespace message
