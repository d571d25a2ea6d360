// The jorvane program: the service that keeps the digest configuration and
// server nonces in one long-lived process, and the local server of jorvex2
// that the SOAP server creates per request. Each client connection's calls
// run on a thread of that connection, so the server's workers are answered
// side by side; the configuration is read-only after load and the nonce store
// locks each access, and the purge runs on the loop thread.
#include <vector>

#include "interfaces/jorvex.h"
#include "platform/com/remote/remote.h"
#include "platform/service/service_host.h"
#include "plugins/digestauth/jorvane/digest_host.h"

int main(int argc, char** argv) {
  static service::ServiceHost* host = nullptr;
  static jorvane::DigestHost* digest = nullptr;

  std::vector<service::ServedClass> classes = {
      {&CLSID_jorvex2, [] { return digest->MakeFactory(); }, REGCLS_AGILE}};
  service::HostSteps steps;
  steps.prepare = [](bool) { return digest->Prepare(jorvane::ExecutableDirectory()); };
  steps.shutdown = [](bool) { digest->Shutdown(); };
  // Store and configuration outlive main's return: nothing is dispatched
  // after the loop, and peers' references end with the process.
  static service::ServiceHost the_host(jorvane::JorvaneIdentity(), std::move(classes),
                                       std::move(steps), /*unreadable_app_id_is_plain=*/true);
  static jorvane::DigestHost the_digest(the_host.Events(), digestauth::SystemClock,
                                        jorvane::SystemSetTimer);
  host = &the_host;
  digest = &the_digest;
  return host->Main(argc, argv);
}
