/*
 * Exercises SoapServer in a fresh directory per test. Each server's event sink appends to lines_,
 * and its start pause is cut to zero. Tests cover the start-up outcomes: a missing file, a port
 * that cannot be bound and a full start. They also cover how ChangeConfig publishes snapshots, the
 * file size limit, and readers, changers, loads and saves running at once. Several tests read the
 * file back with the standalone LoadConfig to check that what was written matches the live
 * snapshot.
 */
#include "server/braskel/soap_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/http/server_core.h"
#include "server/http/testing/test_files.h"
#include "server/soap/wsdl_cache.h"

namespace server {
namespace {

namespace fs = std::filesystem;

class SoapServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = server_testing::FreshTestDir("qvsoapserver");
    // The program path names a file that is never created; only its directory matters, since the
    // configuration file is looked for there.
    server_ = std::make_unique<SoapServer>((dir_ / "braskel").string(),
                                           [this](const std::string& l) { lines_.push_back(l); });
    // With no pause, InitServer returns as soon as its steps end;
    // StartPauseHoldsWhateverTheOutcome sets a pause again to check that the wait happens.
    server_->SetStartPauseForTest(std::chrono::milliseconds(0));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::string& body) {
    // Wraps `body` in the root element and writes it at the path ConfigPath points to, replacing
    // any earlier file.
    std::ofstream(dir_ / kConfigFileName, std::ios::binary)
        << "<configuration>" << body << "</configuration>";
  }

  fs::path dir_;
  std::vector<std::string> lines_;
  std::unique_ptr<SoapServer> server_;
};

// No file is written, so the first step fails: exactly two lines are logged (the open error, then
// the step's failure line), with no host line, and the published snapshot stays empty.
TEST_F(SoapServerTest, MissingConfigurationEndsStartUp) {
  EXPECT_EQ(server_->ConfigPath(), (dir_ / "brevla-config.xml").string());
  EXPECT_FALSE(server_->InitServer());
  ASSERT_EQ(lines_.size(), 2u);
  // rfind with position 0 returns 0 only when the line starts with the given prefix.
  EXPECT_EQ(lines_[0].rfind("cannot open " + server_->ConfigPath(), 0), 0u) << lines_[0];
  EXPECT_EQ(lines_[1], "Attempt to read configuration file failed!");
  EXPECT_TRUE(server_->Config()->endpoints.empty());
}

// An out-of-range port and zero work threads are logged as warnings rather than failures, so every
// step still succeeds.
TEST_F(SoapServerTest, StartStopsAtTheListenerAfterReadingTheFile) {
  WriteConfig(
      "<listenPort>70000</listenPort><numWorkThreads>0</numWorkThreads>"
      "<enableServerLog>1</enableServerLog><serverLogPath>/x/s.log</serverLogPath>"
      "<endpointList><endpoint><requestURI>/svc/*</requestURI><wsdlDocURL>u</wsdlDocURL>"
      "<wsdlService>s</wsdlService><wsdlPort>p</wsdlPort>"
      "<bodyProcessingProgId>b</bodyProcessingProgId></endpoint></endpointList>");
  // The server starts, but with no port to bind it listens nowhere.
  EXPECT_TRUE(server_->InitServer());
  // Two warnings, then the host line, which counts zero sockets because nothing was bound.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "listenPort 70000 is outside 0..65535: no listening socket");
  EXPECT_EQ(lines_[1], "numWorkThreads is 0: accepted connections will not be served");
  EXPECT_EQ(lines_[2].rfind("Host: ", 0), 0u);
  EXPECT_NE(lines_[2].find("... Number of listening sockets: 0"), std::string::npos) << lines_[2];
  EXPECT_EQ(server_->Settings().listen_port, 70000);
  // The file gives no client limit, so this is the default that loading fills in.
  EXPECT_EQ(server_->Settings().max_clients, 16);
  ASSERT_EQ(server_->Protocols().size(), 1u);
  EXPECT_EQ(server_->Protocols()[0].address_family, AF_INET);
  EXPECT_FALSE(server_->Protocols()[0].connectionless);
  ConfigSnapshotPtr config = server_->Config();
  ASSERT_EQ(config->endpoints.count("/svc"), 1u);
  // With no docBasePath in the file, the document root defaults to docroot/ under the program's
  // directory.
  EXPECT_EQ(config->doc_base_path, dir_.string() + "/docroot/");
  EXPECT_EQ(server_->Logs().Settings(), config->logs) << "the logs get the file's paths";
  EXPECT_EQ(server_->Logs().Settings().server_log_path, "/x/s.log");
}

TEST_F(SoapServerTest, EveryStepSucceedsAndTheHostLineCountsTheSockets) {
  // Loopback with port 0 lets the system pick a free port, so exactly one socket listens.
  WriteConfig("<listenAddress>127.0.0.1</listenAddress><listenPort>0</listenPort>");
  ASSERT_TRUE(server_->InitServer());
  char host[128] = {};
  // The buffer was zeroed and one byte is held back, so the name stays terminated even if
  // gethostname fills the rest.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(server_->HostName(), host);
  EXPECT_EQ(server_->NumListeningSockets(), 1);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), std::string("Host: ") + host + "... Number of listening sockets: 1");
  // Step failures are logged with "Attempt to"; none may appear on a full start.
  for (const std::string& l : lines_) {
    EXPECT_EQ(l.find("Attempt to"), std::string::npos) << l;
  }
}

// A change that leaves the endpoints equal asks for no flush. Adding "/new" changes the list and
// marks a flush pending, and the core's watchdog then carries out the flush and logs it.
TEST_F(SoapServerTest, StartedServerDispatchesSoapAndFlushesReadersAfterEndpointChanges) {
  WriteConfig("<listenAddress>127.0.0.1</listenAddress><listenPort>0</listenPort>");
  ASSERT_TRUE(server_->InitServer());
  ASSERT_NE(server_->Core(), nullptr);
  EXPECT_NE(server_->Core()->Dispatch(), nullptr);
  WsdlCache* cache = server_->WsdlReaders();
  ASSERT_NE(cache, nullptr);

  (void)server_->ChangeConfig([](ConfigSnapshot& c) { c.default_document = "b.htm"; });
  EXPECT_FALSE(cache->FlushPending()) << "the endpoints did not change";
  (void)server_->ChangeConfig([](ConfigSnapshot& c) { c.endpoints["/new"].request_uri = "/new"; });
  EXPECT_TRUE(cache->FlushPending());
  server_->Core()->OnWatchdog();
  EXPECT_FALSE(cache->FlushPending());
  EXPECT_EQ(lines_.back(), "WSDL cache flushed");
}

// No file exists, so start-up fails, yet InitServer must still wait the full 300 ms.
TEST_F(SoapServerTest, StartPauseHoldsWhateverTheOutcome) {
  server_->SetStartPauseForTest(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->InitServer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// Changing a snapshot leaves earlier ones intact, writes the file, and survives a failed write.
TEST_F(SoapServerTest, ChangesPublishANewSnapshotAndRewriteTheFile) {
  WriteConfig("<defaultDocument>a.htm</defaultDocument>");
  ASSERT_TRUE(server_->LoadConfig());
  ConfigSnapshotPtr before = server_->Config();

  ASSERT_TRUE(server_->ChangeConfig([](ConfigSnapshot& c) {
    c.default_document = "b.htm";
    c.mime_map.clear();
  }));
  EXPECT_EQ(before->default_document, "a.htm") << "a held snapshot never changes";
  // The loaded snapshot still holds its 18 MIME entries after the change cleared them in the copy.
  EXPECT_EQ(before->mime_map.size(), 18u);
  EXPECT_EQ(server_->Config()->default_document, "b.htm");

  ServerConfig reread;
  ASSERT_TRUE(LoadConfig(server_->ConfigPath(), server_->ExecutableDir(), &reread, nullptr));
  EXPECT_EQ(reread.snapshot.default_document, "b.htm");
  // Clearing the map writes no items, and reading such a file yields the built-in map again.
  EXPECT_EQ(reread.snapshot.mime_map, BuiltInMimeMap()) << "an empty map saves no item";

  // The file cannot be replaced: the change is in force, the result says so.
  fs::remove(server_->ConfigPath());
  // A directory at the file's path makes the replace fail; exactly one line is logged, naming the
  // file.
  fs::create_directories(server_->ConfigPath());
  lines_.clear();
  EXPECT_FALSE(server_->ChangeConfig([](ConfigSnapshot& c) { c.default_document = "c.htm"; }));
  EXPECT_EQ(server_->Config()->default_document, "c.htm");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("brevla-config.xml"), std::string::npos) << lines_[0];
}

// A change whose file the server could not load at its next start is refused
// whole: the live configuration and the file stay as they were.
TEST_F(SoapServerTest, AChangePastTheFileLimitIsRefusedWhole) {
  // A single MIME value as long as kMaxConfigFileBytes puts the file past the limit, so the whole
  // change is refused, including its unrelated doc_base_path.
  WriteConfig("<defaultDocument>a.htm</defaultDocument>");
  ASSERT_TRUE(server_->LoadConfig());
  const ConfigSnapshotPtr before = server_->Config();
  const std::string file_before = server_testing::ReadFile(server_->ConfigPath());
  lines_.clear();

  EXPECT_FALSE(server_->ChangeConfig([](ConfigSnapshot& c) {
    c.doc_base_path = "/d";
    c.mime_map[".BIG"] = std::string(kMaxConfigFileBytes, 'x');
  }));
  // The comparison is between pointers: the very same snapshot object is still current.
  EXPECT_EQ(server_->Config(), before) << "nothing published";
  EXPECT_EQ(server_testing::ReadFile(server_->ConfigPath()), file_before);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("exceeds limit " + std::to_string(kMaxConfigFileBytes)),
            std::string::npos)
      << lines_[0];

  // What fits is written, and the server can read it back.
  ASSERT_TRUE(server_->ChangeConfig(
      [](ConfigSnapshot& c) { c.mime_map[".BIG"] = std::string(kMaxConfigFileBytes / 2, 'x'); }));
  ServerConfig reread;
  ASSERT_TRUE(LoadConfig(server_->ConfigPath(), server_->ExecutableDir(), &reread, nullptr));
  EXPECT_EQ(reread.snapshot.mime_map.at(".BIG").size(), kMaxConfigFileBytes / 2);
  // The refused doc_base_path never reached the file, even though a later change was written.
  EXPECT_EQ(reread.snapshot.doc_base_path, before->doc_base_path);
}

// Each change sets default_document to the endpoint count in the same snapshot. A reader seeing
// the two fields disagree would have caught a half-published snapshot. "default.htm" is also
// accepted, to cover the snapshot loaded before any change.
TEST_F(SoapServerTest, ReadersSeeWholeSnapshotsWhileChangesArePublished) {
  WriteConfig("");
  ASSERT_TRUE(server_->LoadConfig());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ConfigSnapshotPtr c = server_->Config();
        // Each change writes the same count into both places.
        if (c->default_document != std::to_string(c->endpoints.size()) &&
            c->default_document != "default.htm") {
          ++torn;
        }
      }
    });
  }
  for (int n = 1; n <= 50; ++n) {
    (void)server_->ChangeConfig([n](ConfigSnapshot& c) {
      // Each n adds a distinct key, so after 50 changes there are exactly 50 endpoints.
      c.endpoints["/e" + std::to_string(n)] = EndpointInfo{};
      c.default_document = std::to_string(c.endpoints.size());
    });
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(server_->Config()->endpoints.size(), 50u);
}

// Four writers make ten changes each. Because changes take turns, the file must match whichever
// snapshot was published last.
TEST_F(SoapServerTest, ConcurrentChangesLeaveTheFileAsTheLastPublished) {
  WriteConfig("");
  ASSERT_TRUE(server_->LoadConfig());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      for (int n = 0; n < 10; ++n) {
        (void)server_->ChangeConfig([w, n](ConfigSnapshot& c) {
          c.default_document = std::to_string(w) + "-" + std::to_string(n) + ".htm";
        });
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ServerConfig reread;
  ASSERT_TRUE(LoadConfig(server_->ConfigPath(), server_->ExecutableDir(), &reread, nullptr));
  EXPECT_EQ(reread.snapshot.default_document, server_->Config()->default_document);
}

// Loads and saves take turns with changes: none publishes or writes a
// configuration that another has already replaced.
TEST_F(SoapServerTest, LoadsAndSavesTakeTurnsWithChanges) {
  // Another thread loads and saves over and over while this one changes, and at the end the file
  // must match the live snapshot.
  WriteConfig("");
  ASSERT_TRUE(server_->LoadConfig());
  std::thread other([this] {
    for (int n = 0; n < 20; ++n) {
      (void)server_->LoadConfig();
      (void)server_->SaveConfig();
    }
  });
  for (int n = 0; n < 20; ++n) {
    (void)server_->ChangeConfig(
        [n](ConfigSnapshot& c) { c.default_document = std::to_string(n) + ".htm"; });
  }
  other.join();
  ServerConfig reread;
  ASSERT_TRUE(LoadConfig(server_->ConfigPath(), server_->ExecutableDir(), &reread, nullptr));
  EXPECT_EQ(reread.snapshot.default_document, server_->Config()->default_document);
}

TEST_F(SoapServerTest, TheFileIsWrittenWithoutTheConfigurationLock) {
  WriteConfig("");
  // A failed save reports through the event sink from inside the save.
  fs::remove(server_->ConfigPath());
  fs::create_directories(server_->ConfigPath());
  // -1 means the sink never ran; 1 means the configuration lock was free while the failed save was
  // being logged.
  std::atomic<int> free{-1};
  SoapServer* probe = nullptr;
  // Replaces the fixture's server with one whose sink probes the configuration lock. probe is set
  // after construction, which is in time because the sink only runs during ChangeConfig.
  server_ = std::make_unique<SoapServer>((dir_ / "braskel").string(), [&](const std::string&) {
    // The probe runs on a separate thread because try_lock on a std::mutex the calling thread
    // already holds is undefined behavior.
    std::thread([&] {
      std::mutex& lock = probe->Store().Lock();
      const bool taken = lock.try_lock();
      if (taken) lock.unlock();
      free = taken ? 1 : 0;
    }).join();
  });
  probe = server_.get();
  EXPECT_FALSE(server_->ChangeConfig([](ConfigSnapshot& c) { c.default_document = "x.htm"; }));
  EXPECT_EQ(free.load(), 1) << "a request reading its WSDL reader waits on the save";
}

}  // namespace
}  // namespace server
