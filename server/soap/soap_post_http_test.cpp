// The dispatch behind the real server core: HTTP requests on a loopback port,
// workers creating the test plug-ins in their own apartments, and the
// scripted message standing in for the message object.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dime/message.h"
#include "dime/testing/dime_testing.h"
#include "platform/com/activation.h"
#include "platform/registry/testing/temp_registry.h"
#include "server/http/request_log.h"
#include "server/http/server_core.h"
#include "server/http/testing/loopback_client.h"
#include "server/http/testing/svc_core.h"
#include "server/http/testing/trace_capture.h"
#include "server/soap/soap_dispatcher.h"
#include "server/soap/testing/scripted_message.h"
#include "server/soap/wsdl_cache.h"

namespace server {
namespace {

using server_testing::ScriptedMessage;
using server_testing::SummaryMessage;

// The DIME record type that marks a request's envelope record, and the type the answer's first
// record must carry when the message is SOAP 1.1.
constexpr char kSoap11Envelope[] = "http://schemas.xmlsoap.org/soap/envelope/";

// What the next request's message does.
struct Script {
  // 11 and 12 select SOAP 1.1 and 1.2; the message factory copies this into every message it
  // makes.
  LONG version = 11;
  // When true, the message presents `method` and `string_params` as an RPC call; otherwise it is a
  // document-style body.
  bool rpc = false;
  std::u16string method;
  // Name and value pairs; each becomes one FakeParam whose value is a text Variant.
  std::vector<std::pair<std::u16string, std::u16string>> string_params;
  // A response attachment over this storage, when set.
  IStorage* attachment = nullptr;
};

// Each test starts a server core on a loopback port with a single endpoint. It posts over HTTP and
// then checks the status line and body, the trace records the core logged, and the event lines the
// cache and core reported.
class SoapPostHttpTest : public ::testing::Test {
 protected:
  // The temporary registry is created before the registration command runs, so the plug-ins are
  // registered into it. Registration counts as done only when the command exits normally with
  // status 0.
  static void SetUpTestSuite() {
    registry_ = new registry::testing::TempRegistry();
    const std::string command = std::string(QV_REGCOMP) + " -s " + QV_TEST_PLUGINS + " 2>/dev/null";
    const int status = system(command.c_str());
    registered_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The registry lives for the whole suite and is deleted only after its last test.
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }

  // A failed registration stops every test here, before any server starts. The cache's loader
  // hands out a SummaryMessage as each endpoint's reader, and its event callback records lines
  // that HasEvent reads back.
  void SetUp() override {
    ASSERT_TRUE(registered_);
    cache_ = std::make_unique<WsdlCache>(
        store_.Lock(), 4, [this](const std::string& line) { Event(line); },
        [](const EndpointInfo&) -> ComPtr<IDispatch> {
          return ComPtr<IDispatch>(SummaryMessage().Get());
        });
    // The factory runs once per request on the server's side and reads `script_` at that moment. A
    // test can therefore change `script_` between posts, and the next request picks it up.
    dispatch_ = std::make_unique<SoapDispatcher>(*cache_, [this] {
      ComPtr<ScriptedMessage> m = SummaryMessage();
      m->version = script_.version;
      m->body = u"<Body>REQ</Body>";  // the whole Body element, as the message keeps it
      m->rpc = script_.rpc;
      m->method = script_.method;
      for (const auto& [name, value] : script_.string_params) {
        server_testing::FakeParam p;
        p.name = name;
        p.value = Variant::FromText(value);
        m->params.push_back(std::move(p));
      }
      // The attachment refers to storage the test owns, so that storage must outlive the request.
      if (script_.attachment) {
        m->response_attachments.push_back(
            {u"att", u"application/x", 2, ComPtr<IUnknown>(script_.attachment), {}});
      }
      {
        // The factory runs on the server's thread while the test thread reads `last_` after the
        // reply, so both sides take `last_mu_`.
        std::lock_guard<std::mutex> lock(last_mu_);
        last_ = m;
      }
      return ComPtr<Iquenlin2>(m.Get());
    });
  }
  // Stopping the core first matters because its event callback uses `events_` and `events_mu_`.
  // Those are declared after `core_`, so they would otherwise be destroyed before it.
  void TearDown() override { core_.reset(); }

  // Trace logging is switched on so that every POST leaves one record in `trace_`. The port is
  // read back from the running core.
  void Start(EndpointInfo endpoint) {
    ConfigSnapshot config;
    config.logs.enable_trace_log = true;
    core_ = server_testing::StartSvcCore(
        store_, std::move(config), std::move(endpoint),
        {.dispatch = dispatch_.get(),
         .wsdl_cache = cache_.get(),
         .logger = &trace_,
         .log_event = [this](const std::string& line) { Event(line); }});
    port_ = core_->ListeningPort(0);
  }

  // Status line and body of one POST.
  std::pair<std::string, std::string> Post(const std::string& content_type,
                                           const char* soap_action = "\"urn:a\"",
                                           const std::string& body = "<request/>") {
    // This is an HTTP/1.0 request with no keep-alive, so a connection carries exactly one request
    // and its reply.
    std::string request = "POST /svc HTTP/1.0\r\nContent-Type: " + content_type + "\r\n";
    // A null action leaves the header out, which is how the SOAP 1.2 posts here are sent.
    if (soap_action) request += std::string("SOAPAction: ") + soap_action + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    server_testing::LoopbackClient client(port_);
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    const std::string reply = client.ReadAll();
    // The status line runs up to the first CRLF, and the body starts after the blank line. When
    // either one is missing, the whole reply comes back as the line so that the failing EXPECT
    // prints it.
    const size_t line_end = reply.find("\r\n");
    const size_t head_end = reply.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) return {reply, ""};
    return {reply.substr(0, line_end), reply.substr(head_end + 4)};
  }

  // Events arrive from the server's threads, hence the lock.
  void Event(const std::string& line) {
    std::lock_guard<std::mutex> lock(events_mu_);
    events_.push_back(line);
  }
  bool HasEvent(const std::string& line) {
    std::lock_guard<std::mutex> lock(events_mu_);
    for (const std::string& e : events_) {
      if (e == line) return true;
    }
    return false;
  }

  static inline registry::testing::TempRegistry* registry_ = nullptr;
  static inline bool registered_ = false;
  ConfigStore store_;
  server_testing::TraceCapture trace_;
  std::unique_ptr<WsdlCache> cache_;
  std::unique_ptr<SoapDispatcher> dispatch_;
  std::unique_ptr<ServerCore> core_;
  uint16_t port_ = 0;
  Script script_;
  std::mutex last_mu_;
  ComPtr<ScriptedMessage> last_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
};

// Three posts go to a single RPC endpoint: a 1.1 call with a SOAPAction header, a 1.2 call without
// one, and a 1.2 call whose parameter name the method does not know.
TEST_F(SoapPostHttpTest, AnswersInBothVersionsAndStyles) {
  EndpointInfo endpoint;
  endpoint.body_processing_prog_id = u"QvTest.Echo";
  endpoint.header_processing_prog_ids = {u"QvTest.HeaderAccept"};
  Start(endpoint);

  script_.rpc = true;
  script_.method = u"echoString";
  script_.string_params = {{u"inputString", u"caf\u00e9"}};
  auto [line, body] = Post("text/xml");
  EXPECT_EQ(line, "HTTP/1.0 200 OK");
  EXPECT_EQ(body, "ok return=s:caf\xC3\xA9");

  script_.version = 12;
  std::tie(line, body) = Post("application/soap+xml", nullptr);
  EXPECT_EQ(line, "HTTP/1.0 200 OK");
  EXPECT_EQ(body, "ok return=s:caf\xC3\xA9");

  // An unknown parameter name in 1.2 is the sender's fault, so the answer is 400 with the
  // BadArguments subcode.
  script_.string_params = {{u"unknown", u"x"}};
  std::tie(line, body) = Post("application/soap+xml", nullptr);
  EXPECT_EQ(line, "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(body,
            "fault Sender Body: One or more invalid method parameter names. sub=BadArguments "
            "detail HRESULT=0x80020006");

  // The endpoint's reader was loaded once and kept.
  EXPECT_EQ(cache_->Size(), 1u);
  // Records are appended by the server's threads, so the test takes the capture's own mutex.
  std::lock_guard<std::mutex> lock(trace_.mu);
  // There is one record per POST, stored in posting order.
  ASSERT_EQ(trace_.records.size(), 3u);
  // rfind with a start of 0 tests only whether the record begins with this text.
  EXPECT_EQ(trace_.records[0].rfind("*\r\n*\r\nTime: ", 0), 0u);
  EXPECT_NE(trace_.records[0].find("\r\nSOAP Version: 1.1\r\nRequest URI: /svc\r\nHeader "
                                   "Processor ProgID's: QvTest.HeaderAccept\r\nBody Handler "
                                   "ProgID: QvTest.Echo\r\nSOAPAction: \"urn:a\"\r\n"),
            std::string::npos);
  // The request part shows the posted body as sent, and the response part shows the body the
  // client received.
  EXPECT_NE(trace_.records[0].find("HTTP Status: 200\r\n\r\nREQUEST MESSAGE:\r\n\r\n<request/>"
                                   "\r\n\r\nRESPONSE MESSAGE:\r\n\r\nok return=s:caf\xC3\xA9"
                                   "\r\n*\r\n*\r\n"),
            std::string::npos);
}

// Each case starts its own core with its own endpoint and resets it at the end, so the next Start
// begins with no running server.
TEST_F(SoapPostHttpTest, StatusesAndFaultTexts) {
  struct Case {
    const char* name;
    LONG version;
    std::vector<std::u16string> processors;
    std::u16string body;
    std::string line, reply;
  };
  // Here the request URI is exactly /svc, so the extra path reaches the plug-in as an empty
  // string.
  const Case cases[] = {
      {"document 1.2",
       12,
       {},
       u"QvTest.Doc",
       "HTTP/1.0 200 OK",
       "ok body=<Body><post svc=\"/svc\" extra=\"\">REQ</post></Body>"},
      {"no content", 11, {}, u"QvTest.NoContent", "HTTP/1.0 204 No Content", ""},
      {"Sender fault",
       12,
       {},
       u"QvTest.Sender",
       "HTTP/1.0 400 Bad Request",
       "fault Sender bad input"},
      {"header processor fails",
       11,
       {u"QvTest.HeaderFail"},
       u"QvTest.Doc",
       "HTTP/1.0 500 Internal Server Error",
       "fault Server Headers: Invocation of header handler failed."},
      {"unregistered body handler",
       11,
       {},
       u"QvTest.Missing",
       "HTTP/1.0 500 Internal Server Error",
       "fault Server Body Processing: Failed to resolve ProgID for Body handler."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointInfo endpoint;
    endpoint.body_processing_prog_id = c.body;
    endpoint.header_processing_prog_ids = c.processors;
    Start(endpoint);
    script_.version = c.version;
    // The content type follows the version: text/xml for 1.1 and application/soap+xml for 1.2.
    const auto [line, body] = Post(c.version == 11 ? "text/xml" : "application/soap+xml");
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(body, c.reply);
    core_.reset();
  }
}

// The watchdog flushes the cache only after a flush has been requested and no connection is
// active.
TEST_F(SoapPostHttpTest, WatchdogFlushesTheCacheWhenAskedAndIdle) {
  EndpointInfo endpoint;
  endpoint.body_processing_prog_id = u"QvTest.Doc";
  Start(endpoint);
  EXPECT_EQ(Post("text/xml").first, "HTTP/1.0 200 OK");
  ASSERT_EQ(cache_->Size(), 1u);
  // No flush has been requested, so the tick leaves the loaded reader in place.
  core_->OnWatchdog();
  EXPECT_EQ(cache_->Size(), 1u);  // nothing asked for
  cache_->RequestFlush();
  // The loop waits up to 500 × 10 ms = 5 s for the POST's connection to stop counting as active.
  for (int i = 0; i < 500 && core_->Stats().active_connections.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  core_->OnWatchdog();
  EXPECT_EQ(cache_->Size(), 0u);
  EXPECT_TRUE(HasEvent("WSDL cache flushed"));
}

// A DIME request in, a DIME answer out: the envelope record reaches the
// message as its buffer, further records as request attachments, and the
// answer carries the response envelope first and the attachment after it.
TEST_F(SoapPostHttpTest, DimeRequestAndAnswer) {
  EndpointInfo endpoint;
  endpoint.body_processing_prog_id = u"QvTest.Doc";
  Start(endpoint);
  // The attachment refers to storage held by `storage`, which therefore has to stay alive until
  // the reply has been read.
  dime::DimeMessage storage;  // lends the response attachment its storage
  ASSERT_TRUE(storage.InitSerializer(4096));
  ASSERT_TRUE(storage.AddPayloadFromBytes("attached", 8, "s", "t", 2));
  script_.attachment = storage.Payload(0)->Storage();

  dime::DimeMessage request;
  ASSERT_TRUE(request.InitSerializer(4096));
  // The first record carries an empty id and the envelope type. It is the record the message
  // receives as its buffer.
  ASSERT_TRUE(request.AddPayloadFromBytes("<env/>", 6, "", kSoap11Envelope, 2));
  // A second record with id pic becomes the message's one request attachment.
  ASSERT_TRUE(request.AddPayloadFromBytes("picture", 7, "pic", "image/png", 1));
  const auto [line, reply] =
      Post("application/dime", "\"urn:a\"", dime::testing::DimeWire(request));
  EXPECT_EQ(line, "HTTP/1.0 200 OK");
  {
    std::lock_guard<std::mutex> lock(last_mu_);
    ASSERT_TRUE(last_);
    // The buffer holds only the envelope record's bytes. Attachments are listed as id|type.
    EXPECT_EQ(last_->buffer, "<env/>");
    EXPECT_EQ(last_->RequestAttachmentIds(), std::vector<std::u16string>{u"pic|image/png"});
  }

  dime::DimeMessage answer;
  // The deserializer is sized to the whole reply, so a single Deserialize call must complete the
  // message.
  ASSERT_TRUE(answer.InitDeserializer(reply.size()));
  answer.Deserialize(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  ASSERT_TRUE(answer.IsComplete());
  // Two records come back: the response envelope first, then the attachment named att.
  ASSERT_EQ(answer.PayloadCount(), 2u);
  EXPECT_EQ(answer.Payload(0)->Type(), kSoap11Envelope);
  EXPECT_EQ(answer.Payload(1)->Id(), "att");
  dime::DimePayload* envelope = answer.Payload(0);
  // The envelope record is read whole, up to the size it reports.
  ASSERT_TRUE(envelope->OpenStream());
  std::string text(envelope->GetSize(), '\0');
  uint32_t read = 0;
  ASSERT_TRUE(envelope->Read(text.data(), static_cast<uint32_t>(text.size()), &read));
  envelope->Close();
  EXPECT_EQ(text, "ok body=<Body><body>REQ</body></Body>");
}

}  // namespace
}  // namespace server
