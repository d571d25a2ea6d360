// Kept apart so that users who never pass automation arrays do not link the
// array functions.
#include "dime/message.h"
#include "platform/com/byte_array.h"
#include "platform/com/variant.h"

namespace dime {

bool DimeMessage::AddPayload(IStorage* storage, std::string id, std::string type,
                             uint32_t type_name_format, SAFEARRAY* options) {
  if (options == nullptr || options->cDims != 1 || options->cbElements != 1 ||
      options->vt != VT_UI1) {
    return AddPayload(storage, std::move(id), std::move(type), type_name_format);
  }
  const com::ScopedArrayAccess access(options);
  if (!access.ok()) return AddPayload(storage, std::move(id), std::move(type), type_name_format);
  return AddPayload(storage, std::move(id), std::move(type), type_name_format,
                    access.As<const uint8_t>(), options->rgsabound[0].cElements);
}

}  // namespace dime
