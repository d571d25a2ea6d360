/*
 * Builds the braskel program's identity and hands it to the shared service host to register,
 * unregister or read its AppID mode. Each entry point builds a fresh identity. Its class list is a
 * callback that, given the executable path, yields one local-server registration of the management
 * class under the program's AppID.
 */
#include "server/braskel/service_registration.h"

#include <string>

#include "interfaces/braskelmgr.h"
#include "platform/com/registration.h"

namespace server {

service::HostIdentity BraskelIdentity() {
  service::HostIdentity id;
  id.service_name = kServiceName;
  id.app_id = APPID_braskel;
  id.app_id_name = "braskel";
  id.classes = [](const std::string& executable_path) {
    com::ClassRegistration reg;
    reg.clsid = CLSID_braskelmgr2;
    reg.description = "braskelmgr2 Class";
    reg.prog_id = kBraskelMgrVersionedProgId;
    reg.version_independent_prog_id = kBraskelMgrProgId;
    reg.local_server = executable_path;
    reg.app_id = APPID_braskel;
    reg.app_id_name = "braskel";
    return std::vector<com::ClassRegistration>{reg};
  };
  return id;
}

HRESULT RegisterServer(const std::string& executable_path, bool as_service) {
  return service::RegisterServer(BraskelIdentity(), executable_path, as_service);
}

HRESULT UnregisterServer() { return service::UnregisterServer(BraskelIdentity()); }

long ReadAppIdMode(bool* local_service) {
  return service::ReadAppIdMode(BraskelIdentity(), local_service);
}

}  // namespace server
