/*
 * Binds the client's handler chain to the shared plug-in contract: each method hands straight to
 * its message:: counterpart with this chain as the handler list. The two checks pass
 * MissingBlocks::Refuse, so a message with no two-dimensional blocks array fails here, where the
 * contract's default call lets it through.
 */
#include "client/header_handler_chain.h"

namespace client {

bool HeaderHandlerChain::CreateHandlers(const std::vector<std::u16string>& prog_ids,
                                        Iquenlin2* message) {
  return message::CreateHeaderProcessors(*this, prog_ids, message);
}

bool HeaderHandlerChain::ProcessHeaders(Iquenlin2* message) {
  return message::ProcessHeaderBlocks(*this, message, message::MissingBlocks::Refuse);
}

bool HeaderHandlerChain::CheckMustUnderstand(Iquenlin2* message) {
  return message::TestMustUnderstandBlocks(*this, message, message::MissingBlocks::Refuse);
}

bool HeaderHandlerChain::CallOnTestMUHeaderBlock(IDispatch* handler, std::u16string_view ns,
                                                 std::u16string_view local_name) {
  return message::InvokeOnTestMUHeaderBlock(handler, ns, local_name);
}

bool HeaderHandlerChain::CallOnProcessHeader(IDispatch* handler, Iquenlin2* message) {
  return message::InvokeOnProcessHeader(handler, message);
}

}  // namespace client
