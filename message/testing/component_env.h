// A test environment that registers the struct, WSDL reader and message
// components in a private registry, and helpers to create them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "interfaces/dorvish.h"
#include "interfaces/quenlin.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/byte_array.h"
#include "platform/com/testing/component_environment.h"

namespace message::testing {

class ComponentEnvironment : public com::testing::ComponentEnvironment {
 public:
  ComponentEnvironment()
      : com::testing::ComponentEnvironment(
            {QV_SOAPSTRUCT_COMPONENT, QV_DORVISH_COMPONENT, QV_QUENLIN_COMPONENT}) {}
};

// A WSDL reader bound to `service`/`port` of the document at `path`.
inline ComPtr<Idorvish2> LoadReader(const std::string& path, std::u16string_view service,
                                    std::u16string_view port) {
  ComPtr<Idorvish2> reader;
  EXPECT_EQ(
      CoCreateInstance(CLSID_dorvish2, nullptr, CLSCTX_SERVER, IID_Idorvish2, reader.ReceiveVoid()),
      S_OK);
  if (!reader) return nullptr;
  Bstr svc(service), prt(port), url(u"file://" + std::u16string(path.begin(), path.end()));
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(reader->ReadServiceDesc(svc.Get(), prt.Get(), url.Get(), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE) << path;
  return com::IsTrue(ok) ? reader : nullptr;
}

inline ComPtr<ISoapStruct> NewStruct() {
  ComPtr<ISoapStruct> s;
  EXPECT_EQ(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_SERVER, ISoapStruct::kIid,
                             s.ReceiveVoid()),
            S_OK);
  return s;
}

}  // namespace message::testing
