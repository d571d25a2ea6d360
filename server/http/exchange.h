// One HTTP exchange on a client slot: the request as it arrives, its body, the
// reply queue (text, a static file or a DIME message) and the record the logs
// get, driven by the connection's state machine. It owns no socket: receives,
// sends and the close go through ExchangeIo, so an exchange runs in a test
// without one. The slot's lock is held over every call.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/large_blocks.h"
#include "platform/net/unique_fd.h"
#include "server/http/config.h"
#include "server/http/connection_host.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/internal/connection_machine.h"
#include "server/http/request_budget.h"

namespace dime {
class DimeMessage;
}

namespace server {

// How long a connection may wait on its client before the server's sweep
// closes it, whatever the client time-out: a few slow clients must not hold
// the slots or the budget that everyone else needs.
inline constexpr std::chrono::seconds kHeadDeadline{5};        // from accept to the head's end
inline constexpr std::chrono::seconds kBodyStallDeadline{10};  // between bytes of a body
inline constexpr std::chrono::seconds kDrainDeadline{5};       // draining after an error page

struct SoapAnswer;
struct SoapCall;

// The transfers of an exchange. Post* start one transfer, whose completion
// comes back through Exchange::OnTransfer; false when it could not start.
class ExchangeIo {
 public:
  virtual bool PostReceive(char* buffer, size_t size) = 0;
  virtual bool PostSend(std::vector<char> bytes) = 0;
  virtual bool PostSend(net::OwnedBytes block, size_t size) = 0;
  virtual bool PostSendFile(net::UniqueFd file, uint64_t size) = 0;
  // Ends the sending side only; receives go on.
  virtual bool ShutdownSend() = 0;
  // A transfer of no bytes, completed on a large-message thread of the server:
  // the wake of an exchange that waits with nothing posted. Called from any
  // thread, the exchange's own too (the wake then waits for its lock).
  virtual bool PostWake() = 0;
  // Ends the connection: closes the socket and frees the slot. The exchange
  // is cleared meanwhile (Exchange::Clear).
  virtual void Close() = 0;

 protected:
  ~ExchangeIo() = default;
};

// What "Internal Error: %d!" reports.
enum class InternalErrorCode : int {
  None = 0,
  NoSoapDispatch = 1,     // no SOAP processing (no WSDL reader) for the endpoint
  MissingSoapAction = 2,  // SOAP 1.1 POST without SOAPAction
  NoResponse = 3,         // the SOAP processing gave no answer
  FileStat = 4,           // a static file's size or time could not be read
  ReplyFailed = 5,        // a reply could not be built or queued
  OutOfMemory = 6,
  Exception = 7,  // something the request's handling threw; logged with its text
};

class Exchange final : private ActionRunner {
 public:
  Exchange(ExchangeHost& host, ExchangeIo& io);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Starts reading a request under `config`, held to the close; `peer` is the
  // client as the logs name it. False when the first receive could not be
  // posted (the caller closes).
  // `address` is the peer's own, which the SOAP dispatch may refuse a call
  // by.
  [[nodiscard]] bool Start(ConfigSnapshotPtr config, std::string peer, const sockaddr_in& address,
                           time_t request_time);
  // A finished transfer: a failed one ends the exchange as a lost socket.
  // False when no transition took the event (the caller closes).
  [[nodiscard]] bool OnTransfer(bool ok, size_t bytes);

  // The log record names `peer` by its host name ("0.0.0.0" when it has
  // none), looked up when the record is written, on the worker's thread.
  void NamePeerWhenLogging(const sockaddr_in& peer);

  // What a finished exchange keeps in temporary storage (the DIME request's
  // payloads, a DIME reply), with the budget's disk share for it, given back
  // together as this goes. Giving a large file back takes long (the file
  // system frees its blocks), so the connection lets it go after its close.
  struct Stored {
    ~Stored();
    std::unique_ptr<dime::DimeMessage> request;
    std::unique_ptr<dime::DimeMessage> reply;
    RequestBudget* budget = nullptr;
    uint64_t disk = 0;
  };
  // Takes them out of the exchange (null when it holds none); call Clear next.
  [[nodiscard]] std::unique_ptr<Stored> TakeStored();
  // Drops the request and the reply, keeping modest buffers for the next one.
  void Clear();
  // Clear, and frees what the slot would otherwise keep for its next request.
  void Release();

  ConnState State() const { return machine_.State(); }
  // Capacity of the buffers kept between requests.
  size_t RetainedBytes() const;

 private:
  Event RunAction(Action action) override;
  Event Perform(Action action);
  // The actions that hand the request to its handling: nothing of a reply
  // has left before them.
  static bool HandsOffRequest(Action action);
  Event ParseRequest();
  Event AnalyseRequestHeaders();
  Event ReceiveBody();
  // Takes the request's share of the server's budget for the first `count`
  // bytes of its body, beyond what it holds; false (logged, nothing more
  // taken) when that does not fit. Charged as the bytes arrive, so bodies
  // announced but never sent hold nothing.
  bool TakeBudget(uint64_t count);
  // False (logged) when the announced body could not fit even alone.
  bool BodyCouldFit();
  void LogBudgetRefusal(const char* budget);
  void ReturnBudget();
  // The request's share of the working memory of requests being processed:
  // true for a body small enough to go without; for a large one false, and
  // PostWake brings it back holding its share.
  bool TakeWorkingShare();
  void ReturnWorkingShare();
  bool WantsContinue() const;
  Event DispatchMethod();
  // The endpoint the request's path names, or null; the URI is split and
  // looked up once per request.
  const EndpointInfo* RequestEndpoint();
  Event HandleGet();
  Event HandleHead();
  Event HandlePost();
  Event HandleSoapPost(const EndpointInfo& endpoint);
  Event HandleSoapGet(const EndpointInfo& endpoint);
  // The call on `endpoint`; a POST's carries its body. Outbound waits of the
  // request end when the client's time-out would.
  SoapCall MakeSoapCall(const EndpointInfo& endpoint, bool post);
  Event SendAnswer(SoapAnswer& answer, bool soap_get);
  // Pages and static files (exchange_pages.cpp).
  Event QueueErrorPage(Action action);
  Event QueueInternalErrorPage();
  Event ServeStaticFile(bool head_only);
  Event SendEndpointPage();
  Event SendStatusPage(int status, std::string_view argument);
  // The 500 page holding a SOAP 1.1 fault of our own, for a request refused
  // before any message object saw it.
  Event SendFaultPage(std::string_view code, std::string_view text);
  // True when the SOAP dispatch refuses the peer's call on `endpoint`: the
  // request is answered with a Client fault and an event line.
  bool RefuseSoapCall(const EndpointInfo& endpoint);
  Event SendNext();
  Event LogRequest();
  Event InternalError(InternalErrorCode code);
  // An exception out of `action`: logged and counted; the 500 page when the
  // request is still being handled, else the connection closes.
  Event Thrown(Action action, const char* what);
  Event LoseSocket();
  Event ShutdownAndDrain();
  Event DrainInput();

  Event PostReceive();
  // A receive into the large buffer of bodies and drains.
  Event PostLargeReceive();
  // The next receive of the body: an XML body's straight into its buffer.
  Event PostBodyReceive();
  // Appends a part of the reply; parts before sending starts share a buffer.
  void Queue(std::string_view bytes);
  void QueueFile(net::UniqueFd file, uint64_t size);
  // Drops every queued part and what they added to the bytes sent.
  void DiscardQueue();
  ReplyContext MakeReply() const;
  bool HeadRequest() const { return line_.method == Method::Head; }

  ExchangeHost& host_;
  ExchangeIo& io_;
  StateMachine machine_;

  char receive_[kMaxReceiveBytes];
  // Bodies that do not go straight into their buffer, and drains, are read
  // in large pieces: a system call per few KiB costs more than the bytes.
  std::unique_ptr<char[]> large_receive_;
  const char* received_ = receive_;  // where the pending receive puts its bytes
  size_t last_bytes_ = 0;

  // Request record for the logs.
  std::string peer_;
  std::optional<sockaddr_in> peer_to_name_;
  sockaddr_in address_{};  // the peer's, for the SOAP dispatch's refusals
  time_t request_time_ = 0;
  std::chrono::steady_clock::time_point started_;  // at Start: the client's time-out runs from here
  std::string request_line_;
  int status_ = 200;
  uint64_t bytes_sent_ = 0;

  // The request as parsed.
  ConfigSnapshotPtr config_;  // taken at accept, held to the close
  HeaderBlockReader head_;
  bool request_line_parsed_ = false;
  RequestLine line_;  // views into request_line_
  std::string version_text_;
  RequestHeaders headers_;
  BodyInfo body_;
  com::LargeArray<char> body_bytes_;  // XML bodies
  uint64_t body_count_ = 0;
  bool body_direct_ = false;  // the pending receive is into body_bytes_
  std::unique_ptr<dime::DimeMessage> dime_request_;
  uint64_t memory_taken_ = 0;  // of host_.Budget(), returned as the exchange ends
  uint64_t disk_taken_ = 0;
  WorkingShare working_;         // of host_.Budget(), while the request is processed
  bool in_working_budget_ = false;  // working_ waits or holds
  int soap_version_ = 12;
  std::string path_;
  std::string query_;
  std::string endpoint_uri_;
  std::string extra_path_;
  const EndpointInfo* endpoint_ = nullptr;  // of config_
  bool uri_split_ = false;                  // path_, query_ and endpoint_ are set
  InternalErrorCode error_code_ = InternalErrorCode::None;
  bool error_page_ = false;  // the reply is an error page: drain before closing
  uint64_t drained_ = 0;
  uint64_t drain_limit_ = 0;
  std::chrono::steady_clock::time_point drain_start_;

  // The reply, in parts, sent one per completion.
  struct Part {
    std::vector<char> bytes;
    com::LargeArray<char> block;  // a large answer's body, sent as it came (bytes empty)
    net::UniqueFd file;  // when valid: `file_size` bytes of it
    uint64_t file_size = 0;
    bool dime = false;  // records of dime_reply_, one per send
  };
  std::deque<Part> queue_;
  std::string scratch_;  // reply text being built; keeps its capacity
  std::unique_ptr<dime::DimeMessage> dime_reply_;
};

}  // namespace server
