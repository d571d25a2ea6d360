// The configuration generator and the server agree on the file: what cuvrel
// writes loads whole, and saving what was loaded gives the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/http/config.h"
#include "server/http/testing/test_files.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using server_testing::FreshTestDir;
using server_testing::ReadFile;
using server_testing::RunCommand;

TEST(GeneratedConfigTest, ServerLoadsEverySettingEndpointAndTypeAndSavesTheSameBytes) {
  const fs::path dir = FreshTestDir("generated-config");
  const fs::path exe = dir / "cuvrel";
  // Runs a copy placed in the fresh directory; the test then expects the command's output to be
  // that directory and the config file to be found in it.
  fs::copy_file(CUVREL_PATH, exe);
  int status = -1;
  EXPECT_EQ(RunCommand("'" + exe.string() + "'", &status), dir.string());
  // A nonzero status ends the test here, before it tries to load a file that may not have been
  // written.
  ASSERT_EQ(status, 0);
  const std::string file = (dir / kConfigFileName).string();

  ServerConfig config;
  std::vector<std::string> notes;
  // The expected paths below are all rooted at dir, and none at "/elsewhere".
  ASSERT_TRUE(LoadConfig(file, "/elsewhere", &config, &notes));
  // The streamed message is evaluated only when the expectation fails, that is, when notes is not
  // empty, so front() is never called on an empty vector.
  EXPECT_TRUE(notes.empty()) << notes.front();

  ServerSettings settings;
  settings.listen_address = "";
  settings.listen_port = 80;
  settings.num_work_threads = 8;
  settings.max_clients = 16;
  settings.client_timeout = 60;
  settings.watchdog_interval = 15;
  settings.wsdl_cache_size = 20;
  settings.enable_name_lookup = false;
  settings.log_rotation_interval_ms = 0;
  // Compares whole structs, so every field of ServerSettings must match, including the ones left
  // at their defaults here.
  EXPECT_EQ(config.settings, settings);

  const ConfigSnapshot& c = config.snapshot;
  EXPECT_EQ(c.doc_base_path, dir.string() + "/docroot/");
  EXPECT_EQ(c.default_document, "default.htm");
  LogSettings logs;
  logs.enable_server_log = true;
  logs.server_log_path = dir.string() + "/logs/server.log";
  logs.trace_log_path = dir.string() + "/logs/trace.log";
  logs.user_agent_log_path = dir.string() + "/logs/useragent.log";
  EXPECT_EQ(c.logs, logs);
  EXPECT_EQ(c.mime_map, BuiltInMimeMap());

  std::vector<std::string> uris;
  for (const auto& [uri, ep] : c.endpoints) {
    uris.push_back(uri);
    EXPECT_TRUE(ep.enabled) << uri;
    EXPECT_FALSE(ep.wildcard || ep.enable_loopback || ep.enable_explicit_typing ||
                 ep.enable_node_type)
        << uri;
  }
  // The comparison is order-sensitive, so the endpoints must iterate in byte-wise ascending order;
  // for example, "/interop/wsrouter/endpoint" comes before "/interopB" because '/' sorts below
  // 'B'.
  EXPECT_EQ(uris, (std::vector<std::string>{
                      "/QVSOAPSvrCP", "/digauthtest", "/dime-rpc/tandrel", "/echohdr", "/interop",
                      "/interop/wsrouter/endpoint", "/interop/wsrouter/intermediary", "/interopB",
                      "/interopdoc", "/soap12/test-doc", "/soap12/test-intermediary",
                      "/soap12/test-rpc", "/soap12/test-rpc-lit", "/test-rpc-lit"}));

  // Fields not assigned here keep their defaults and are compared too, so this pins down the whole
  // entry.
  EndpointInfo intermediary;
  intermediary.request_uri = "/soap12/test-intermediary";
  intermediary.wsdl_doc_url = "file://" + dir.string() + "/docroot/wsdl/qv_ws-rp_int.wsdl";
  intermediary.wsdl_service = u"interopRoutingSvc";
  intermediary.wsdl_port = u"interopRoutingSoap12Port";
  intermediary.header_processing_prog_ids = {u"nimbor.doc"};
  intermediary.roles = {u"http://example.org/ts-tests/B"};
  intermediary.node_uri = u"http://localhost/soap12/test-intermediary";
  intermediary.next_hop_url = u"http://localhost/soap12/test-doc";
  intermediary.enabled = true;
  EXPECT_EQ(c.endpoints.at("/soap12/test-intermediary"), intermediary);

  const fs::path saved = dir / "saved.xml";
  std::string error;
  ASSERT_TRUE(SaveConfig(saved.string(), config.settings, c, &error)) << error;
  // Byte equality between the saved and the generated file shows that loading and then saving this
  // file loses nothing.
  EXPECT_EQ(ReadFile(saved), ReadFile(file));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace server
