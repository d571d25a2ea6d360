// The SOAP message class quenlin2: Iquenlin2 over one ProcessedMessage. Every
// method converts its arguments, calls the message and converts the answer
// back; outcomes travel in pResult.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "interfaces/quenlin.h"
#include "message/processed_message.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/remote/call_snapshot.h"

namespace message {

#define QV_QUENLIN_DECLARE(name, dispid, ...) \
  HRESULT name(QV_FOR_EACH(QV_PARAM_DECL, __VA_ARGS__)) override;

class QuenlinImpl final : public com::ComObject<QuenlinImpl, com::Dispatch<Iquenlin2>,
                                                IquenlinForwardStatus, IquenlinEnvelopeBytes,
                                                IquenlinLiteralHeader, com::remote::ICallSnapshot> {
 public:
  QuenlinImpl() = default;
  HRESULT FinalConstruct();

  QV_IQUENLIN2_METHODS(QV_QUENLIN_DECLARE)

  HRESULT SetForwardFailed(VARIANT_BOOL bFailed) override {
    forward_failed_ = com::IsTrue(bFailed);
    return S_OK;
  }
  HRESULT IsForwardFailed(VARIANT_BOOL* pResult) override {
    if (pResult == nullptr) return E_POINTER;
    *pResult = forward_failed_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  HRESULT SetEnvelopeBytes(const char* bytes, size_t length, VARIANT_BOOL* pResult) override;
  HRESULT AdoptEnvelopeBytes(char* block, size_t length, VARIANT_BOOL* pResult) override;
  HRESULT GetEnvelopeBytes(std::string* out, VARIANT_BOOL* pResult) override;
  HRESULT TakeEnvelopeBytes(char** block, size_t* length, VARIANT_BOOL* pResult) override;

  HRESULT TakeHeaderElemRead(BSTR bstrNamespaceURI, BSTR bstrName, IquenlinElementSink* sink,
                             BSTR* pbstrLiteralXML, VARIANT_BOOL* pResult) override;
  HRESULT AddHeaderElemWritten(BSTR bstrNamespaceURI, BSTR bstrName, std::u16string_view literal,
                               VARIANT_BOOL bMustUnderstand, BSTR bstrActorURI,
                               VARIANT_BOOL bFaultList, VARIANT_BOOL* pResult) override;

  // Handed to a plug-in in another process, the message sends along the
  // answers its header processors ask for on every call (phase, service,
  // version, fault), kept while only reads go through.
  HRESULT GetCallSnapshotPlan(com::remote::CallSnapshotPlan* plan) override;

  // For tests and in-process hosts that reach below the interface.
  ProcessedMessage& Message() { return *message_; }

 private:
  // Copies `count` bytes into a block of the message's own.
  bool StoreEnvelope(const void* data, size_t count);

  std::unique_ptr<ProcessedMessage> message_;
  bool forward_failed_ = false;
};

#undef QV_QUENLIN_DECLARE

}  // namespace message
