// The server core of the SOAP dispatch tests: one endpoint, "/svc", behind a
// real ServerCore listening on a loopback port of its own.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/http/config.h"
#include "server/http/config_store.h"
#include "server/http/protocol_info.h"
#include "server/http/server_core.h"

namespace server_testing {

// What the core is given; none of it is owned.
struct SvcCoreParts {
  server::SoapDispatch* dispatch = nullptr;
  server::IdleFlush* wsdl_cache = nullptr;
  server::RequestLogger* logger = nullptr;
  server::ServerCore::EventSink log_event = [](const std::string&) {};
  int workers = 2;
  int clients = 4;
};

// Publishes `config` to `store` with `endpoint` as its enabled endpoint
// "/svc", then starts a core over them on 127.0.0.1 (ListeningPort(0) tells
// the port). A core that does not start is a test failure and is returned
// all the same.
inline std::unique_ptr<server::ServerCore> StartSvcCore(server::ConfigStore& store,
                                                        server::ConfigSnapshot config,
                                                        server::EndpointInfo endpoint,
                                                        const SvcCoreParts& parts) {
  endpoint.request_uri = "/svc";
  endpoint.enabled = true;
  config.endpoints["/svc"] = std::move(endpoint);
  {
    std::lock_guard<std::mutex> lock(store.Lock());
    store.Publish(std::make_shared<server::ConfigSnapshot>(std::move(config)));
  }
  server::ServerSettings settings;
  settings.listen_address = "127.0.0.1";
  settings.listen_port = 0;
  settings.num_work_threads = parts.workers;
  settings.max_clients = parts.clients;
  auto core = std::make_unique<server::ServerCore>(settings, store, parts.logger, parts.log_event);
  core->SetSoapDispatch(parts.dispatch);
  core->SetWsdlCache(parts.wsdl_cache);
  server::ProtocolInfo tcp;
  tcp.guaranteed_delivery = true;
  tcp.guaranteed_order = true;
  tcp.address_family = AF_INET;
  EXPECT_TRUE(core->StartServer({tcp}));
  return core;
}

}  // namespace server_testing
