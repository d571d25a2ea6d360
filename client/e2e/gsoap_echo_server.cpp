// The independent echo server's operations, over code the toolkit generated
// from gsoap_echo_service.h (gsoap_server_main.cpp serves them).
#include <soapH.h>
#include <EchoService.nsmap>

int ns__echoString(struct soap*, char* input_string, char** return_) {
  *return_ = input_string;
  return SOAP_OK;
}

int ns__echoStruct(struct soap*, ns__SOAPStruct* input_struct, ns__echoStructResponse* out) {
  out->return_ = input_struct;
  return SOAP_OK;
}

int ns__echoStringArray(struct soap*, ArrayOfstring* input_string_array,
                        ns__echoStringArrayResponse* out) {
  out->return_ = input_string_array;
  return SOAP_OK;
}

int ns__echoFault(struct soap* soap, char*, char**) {
  return soap_sender_fault(soap, "Echo fault requested", nullptr);
}
