#include "server/http/exchange.h"

#include <fcntl.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "dime/exception.h"
#include "dime/message.h"
#include "dime/resources.h"
#include "dime/serializer.h"
#include "platform/base/scope_guard.h"
#include "platform/net/listener.h"
#include "platform/text/text.h"
#include "server/http/request_budget.h"
#include "server/http/request_log.h"
#include "server/http/server_logs.h"
#include "server/http/soap_dispatch.h"

namespace server {

namespace {

constexpr char kSoap11EnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
// A body is received straight into its buffer, at most this much at a time:
// the buffer is reserved whole (charged to the budget already; a large one is
// an earlier body's block or mapped for itself, so its pages cost nothing
// until bytes arrive) but filled no further ahead of the bytes than this.
// Also what a slot keeps between requests.
constexpr size_t kBodyReserve = 64 * 1024;
// What is read of a client's input after an error page, beyond the rest of
// the body it announced (a client that sends it all before reading must get
// to the page), and at most of that body.
constexpr uint64_t kDrainSlackBytes = 256 * 1024;
constexpr uint64_t kMaxDrainBytes = kMaxDimeRequestBytes;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

Exchange::Exchange(ExchangeHost& host, ExchangeIo& io)
    : host_(host), io_(io), machine_(StateMachine::ForConnection()) {}

Exchange::~Exchange() {
  ReturnWorkingShare();
  ReturnBudget();
}

bool Exchange::Start(ConfigSnapshotPtr config, std::string peer, const sockaddr_in& address,
                     time_t request_time) {
  Clear();
  address_ = address;
  machine_.SetState(ConnState::ReadingHead);
  request_time_ = request_time;
  started_ = std::chrono::steady_clock::now();
  status_ = 200;
  bytes_sent_ = 0;
  config_ = std::move(config);
  peer_ = std::move(peer);
  return PostReceive() == Event::None;
}

bool Exchange::OnTransfer(bool ok, size_t bytes) {
  last_bytes_ = ok ? bytes : 0;
  return machine_.PostEvent(ok ? Event::IoComplete : Event::SocketClosed, *this);
}

void Exchange::NamePeerWhenLogging(const sockaddr_in& peer) { peer_to_name_ = peer; }

Exchange::Stored::~Stored() {
  request.reset();
  reply.reset();
  if (budget != nullptr && disk != 0) budget->ReturnDisk(disk);
}

std::unique_ptr<Exchange::Stored> Exchange::TakeStored() {
  if (dime_request_ == nullptr && dime_reply_ == nullptr && disk_taken_ == 0) return nullptr;
  const uint64_t disk = std::exchange(disk_taken_, 0);
  return std::unique_ptr<Stored>(
      new Stored{std::move(dime_request_), std::move(dime_reply_), host_.Budget(), disk});
}

void Exchange::Release() {
  Clear();
  dime_request_.reset();
}

size_t Exchange::RetainedBytes() const {
  return scratch_.capacity() + body_bytes_.capacity() + request_line_.capacity() +
         head_.CapacityForTest();
}

Event Exchange::RunAction(Action action) {
  try {
    return Perform(action);
  } catch (const std::bad_alloc&) {
    // What the failed handling held is gone by now: the small 500 page can
    // still be the answer.
    if (HandsOffRequest(action)) return InternalError(InternalErrorCode::OutOfMemory);
    // Every state that runs actions has a way out on a lost socket, or the
    // caller closes the connection when it has none.
    return Event::SocketClosed;
  } catch (const std::exception& e) {
    return Thrown(action, e.what());
  } catch (...) {
    return Thrown(action, "unknown exception");
  }
}

bool Exchange::HandsOffRequest(Action action) {
  return action == Action::AnalyseHeaders || action == Action::DispatchMethod ||
         action == Action::DispatchAfterBody || action == Action::DispatchWithWorkingMemory;
}

Event Exchange::Perform(Action action) {
  switch (action) {
    case Action::ParseRequest:
      return ParseRequest();
    case Action::RefuseVersionless:
      return Event::VersionNotSupported;
    case Action::QueueBadRequestLine:
    case Action::QueueBadVersionlessRequest:
    case Action::QueueBadRequest:
    case Action::QueueVersionlessNotSupported:
    case Action::QueueVersionNotSupported:
    case Action::QueueMethodNotAllowed:
    case Action::QueueNotFound:
    case Action::QueueServiceUnavailable:
    case Action::QueueForbidden:
    case Action::QueueInternalError:
      return QueueErrorPage(action);
    case Action::AnalyseHeaders:
      return AnalyseRequestHeaders();
    case Action::LoseSocketReadingHead:
    case Action::LoseSocketHandling:
    case Action::LoseSocketReadingBody:
    case Action::LoseSocketSending:
    case Action::LoseSocketSendingContinue:
    case Action::LoseSocketAwaitingMemory:
      return LoseSocket();
    case Action::DispatchMethod:
    case Action::DispatchAfterBody:
    case Action::DispatchWithWorkingMemory:
      return DispatchMethod();
    case Action::SendReply:
    case Action::SendErrorPage:
    case Action::SendInternalErrorPage:
    case Action::SendNext:
      return SendNext();
    case Action::AwaitBody:
    case Action::AwaitContinueSent:
    case Action::AwaitWorkingMemory:
      return Event::None;
    case Action::ReceiveAfterContinue:
      return PostBodyReceive();
    case Action::ReceiveBody:
      return ReceiveBody();
    case Action::LogRequest:
      return LogRequest();
    case Action::ShutdownAndDrain:
      return ShutdownAndDrain();
    case Action::DrainInput:
      return DrainInput();
    case Action::Close:
    case Action::CloseLostSocket:
      io_.Close();
      return Event::None;
  }
  return Event::None;
}

Event Exchange::Thrown(Action action, const char* what) {
  host_.LogEvent(std::string("Internal Error: ") + what);
  // Nothing of a reply has left before these: the 500 page can still be the
  // answer.
  if (HandsOffRequest(action)) {
    error_code_ = InternalErrorCode::Exception;
    return Event::InternalError;  // counted as it is queued
  }
  host_.CountInternalError();
  return Event::SocketClosed;
}

Event Exchange::ShutdownAndDrain() {
  // What the body held is of no use now, and others may need it.
  if (body_bytes_.capacity() > kBodyReserve) body_bytes_.reset();
  if (dime_request_) dime_request_->Clear();
  ReturnBudget();
  if (!io_.ShutdownSend()) return Event::InputDrained;
  drained_ = 0;
  const uint64_t unread =
      body_.content_length > body_count_ ? body_.content_length - body_count_ : 0;
  drain_limit_ = std::min(unread, kMaxDrainBytes) + kDrainSlackBytes;
  drain_start_ = std::chrono::steady_clock::now();
  return PostLargeReceive();
}

Event Exchange::DrainInput() {
  drained_ += last_bytes_;
  // Bounded: a client that keeps sending is closed on anyway (the server's
  // sweep closes one that stops sending without closing).
  if (last_bytes_ == 0 || drained_ > drain_limit_ ||
      std::chrono::steady_clock::now() - drain_start_ > kDrainDeadline) {
    return Event::InputDrained;
  }
  return PostLargeReceive();
}

Event Exchange::LoseSocket() {
  host_.LogEvent("Unexpected Socket Closure!");
  host_.CountNetError();
  return Event::ResponseQueued;
}

ReplyContext Exchange::MakeReply() const {
  ReplyContext r;
  r.version_text = version_text_.empty() ? std::string_view("HTTP/0.9") : version_text_;
  r.major = line_.major;
  r.minor = line_.minor;
  r.head_only = HeadRequest();
  r.now = time(nullptr);
  return r;
}

void Exchange::Clear() {
  queue_.clear();
  dime_reply_.reset();
  if (dime_request_) dime_request_->Clear();
  head_.Reset();
  headers_.Clear();
  request_line_parsed_ = false;
  line_ = RequestLine();
  version_text_.clear();
  request_line_.clear();
  body_ = BodyInfo();
  if (body_bytes_.capacity() > kBodyReserve) {
    body_bytes_.reset();
  } else {
    body_bytes_.clear();
  }
  body_count_ = 0;
  body_direct_ = false;
  soap_version_ = 12;
  path_.clear();
  query_.clear();
  endpoint_uri_.clear();
  extra_path_.clear();
  endpoint_ = nullptr;
  uri_split_ = false;
  error_code_ = InternalErrorCode::None;
  error_page_ = false;
  peer_to_name_.reset();
  drained_ = 0;
  drain_limit_ = 0;
  large_receive_.reset();
  received_ = receive_;
  config_.reset();
  last_bytes_ = 0;
  ReturnWorkingShare();
  ReturnBudget();
}

// ---- Receiving ---------------------------------------------------------------------

Event Exchange::PostReceive() {
  received_ = receive_;
  return io_.PostReceive(receive_, sizeof receive_) ? Event::None : Event::SocketClosed;
}

Event Exchange::PostLargeReceive() {
  if (!large_receive_) large_receive_ = std::make_unique<char[]>(kBodyReserve);
  received_ = large_receive_.get();
  return io_.PostReceive(large_receive_.get(), kBodyReserve) ? Event::None : Event::SocketClosed;
}

Event Exchange::ParseRequest() {
  if (last_bytes_ == 0) return Event::SocketClosed;
  const HeaderBlockReader::Result result = head_.Feed(std::string_view(receive_, last_bytes_));
  if (result == HeaderBlockReader::Result::TooLarge) return Event::BadRequest;
  if (!request_line_parsed_) {
    if (head_.LineCount() == 0) {
      // Lines are cut at carriage returns only: a line feed without one
      // leaves no request line, unless one ends the bytes so far.
      return head_.SawLineFeed() && !head_.CarriageReturnPending() ? Event::BadRequest
                                                                   : PostReceive();
    }
    request_line_.assign(head_.Line(0));
    const RequestLineResult parsed = ParseRequestLine(request_line_, &line_);
    if (parsed == RequestLineResult::Bad) return Event::BadRequest;
    request_line_parsed_ = true;
    version_text_ = line_.has_version ? VersionText(line_.major, line_.minor) : "HTTP/0.9";
    if (parsed == RequestLineResult::NoVersion) return Event::NoVersion;
  }
  if (result == HeaderBlockReader::Result::Complete) return Event::HeadersReceived;
  return PostReceive();
}

Event Exchange::AnalyseRequestHeaders() {
  if (line_.major >= 2) return Event::VersionNotSupported;
  headers_.Parse(head_);
  switch (AnalyseBody(headers_, &body_)) {
    case BodyResult::NoBody:
      return Event::RequestComplete;
    case BodyResult::Bad:
      return Event::BadRequest;
    case BodyResult::Body:
      break;
  }
  // Refused on the headers alone, before a byte of the body is read.
  if (line_.method == Method::Post && RequestEndpoint() == nullptr) return Event::NotFound;
  if (body_.kind == ContentKind::Dime && body_.content_length > kMaxDimeRequestBytes) {
    return Event::BadRequest;
  }
  if (!BodyCouldFit()) return Event::ServiceUnavailable;

  std::string_view first = head_.Rest();
  first =
      first.substr(0, static_cast<size_t>(std::min<uint64_t>(first.size(), body_.content_length)));
  if (!TakeBudget(first.size())) return Event::ServiceUnavailable;
  if (body_.kind == ContentKind::Dime) {
    try {
      if (!dime_request_) dime_request_ = std::make_unique<dime::DimeMessage>();
      dime_request_->InitDeserializer(body_.content_length);
    } catch (dime::DIMEParserException* e) {
      delete e;
      return Event::SocketClosed;  // no transition would take anything else here
    }
    if (!first.empty()) {
      try {
        dime_request_->Deserialize(reinterpret_cast<const uint8_t*>(first.data()), first.size());
      } catch (dime::DIMEParserException* e) {
        delete e;
        return Event::BadRequest;
      }
    }
  } else {
    body_bytes_.reserve(static_cast<size_t>(body_.content_length));
    body_bytes_.assign(first);
  }
  body_count_ = first.size();
  if (body_count_ < body_.content_length) {
    if (body_count_ == 0 && WantsContinue()) {
      return io_.PostSend(std::vector<char>(kContinue.begin(), kContinue.end()))
                 ? Event::ContinueSent
                 : Event::SocketClosed;
    }
    return PostBodyReceive() == Event::None ? Event::BodyIncomplete : Event::SocketClosed;
  }
  return Event::RequestComplete;
}

bool Exchange::WantsContinue() const {
  const std::string_view* expect = headers_.Find("EXPECT");
  return expect != nullptr && line_.major == 1 && line_.minor >= 1 &&
         text::AsciiIEquals(*expect, "100-continue");
}

namespace {

// What a body's first `count` bytes hold of the server's budget. A DIME body
// keeps only its envelope in memory, its attachments on disk.
uint64_t MemoryFor(const BodyInfo& body, uint64_t count) {
  const uint64_t in_memory =
      body.kind == ContentKind::Dime ? std::min<uint64_t>(count, dime::kMaxEnvelopeBytes) : count;
  return in_memory * kDecodedBytesPerBodyByte;
}

uint64_t DiskFor(const BodyInfo& body, uint64_t count) {
  return body.kind == ContentKind::Dime ? count : 0;
}

}  // namespace

void Exchange::LogBudgetRefusal(const char* budget) {
  host_.LogRepeatedEvent(
      RepeatedEvent::BudgetRefusal,
      text::FormatCapped(255,
                         "Request refused: a body of %llu bytes would pass the server's %s budget",
                         static_cast<unsigned long long>(body_.content_length), budget));
}

bool Exchange::BodyCouldFit() {
  RequestBudget* budget = host_.Budget();
  if (budget == nullptr) return true;
  if (MemoryFor(body_, body_.content_length) > budget->MemoryLimit()) {
    LogBudgetRefusal("memory");
    return false;
  }
  if (DiskFor(body_, body_.content_length) > budget->DiskLimit()) {
    LogBudgetRefusal("temporary storage");
    return false;
  }
  return true;
}

bool Exchange::TakeBudget(uint64_t count) {
  RequestBudget* budget = host_.Budget();
  if (budget == nullptr) return true;
  const uint64_t memory = MemoryFor(body_, count) - memory_taken_;
  const uint64_t disk = DiskFor(body_, count) - disk_taken_;
  const char* refused = nullptr;
  if (memory != 0 && !budget->TakeMemory(memory)) {
    refused = "memory";
  } else if (disk != 0 && !budget->TakeDisk(disk)) {
    budget->ReturnMemory(memory);
    refused = "temporary storage";
  }
  if (refused != nullptr) {
    LogBudgetRefusal(refused);
    return false;
  }
  memory_taken_ += memory;
  disk_taken_ += disk;
  return true;
}

bool Exchange::TakeWorkingShare() {
  RequestBudget* budget = host_.Budget();
  if (budget == nullptr) return true;
  if (in_working_budget_) return working_.Held();  // woken: taken for it meanwhile
  const uint64_t in_memory = body_.kind == ContentKind::Dime
                                 ? std::min<uint64_t>(body_.content_length, dime::kMaxEnvelopeBytes)
                                 : body_.content_length;
  if (in_memory <= kLargeBodyBytes) return true;
  in_working_budget_ = true;
  // Even a share taken at once goes through the wake: the large ones are all
  // processed on the few threads the wakes run on, whose heaps alone grow for
  // them.
  if (budget->TakeWorking(&working_, in_memory * kWorkingBytesPerBodyByte,
                          [this] { io_.PostWake(); })) {
    return !io_.PostWake();  // none can come: processed here
  }
  return false;
}

void Exchange::ReturnWorkingShare() {
  if (!in_working_budget_) return;
  in_working_budget_ = false;
  if (RequestBudget* budget = host_.Budget()) budget->ReturnWorking(&working_);
}

void Exchange::ReturnBudget() {
  if (memory_taken_ == 0 && disk_taken_ == 0) return;
  if (RequestBudget* budget = host_.Budget()) {
    budget->ReturnMemory(memory_taken_);
    budget->ReturnDisk(disk_taken_);
  }
  memory_taken_ = 0;
  disk_taken_ = 0;
}

Event Exchange::ReceiveBody() {
  if (last_bytes_ == 0) return Event::SocketClosed;
  const size_t n =
      static_cast<size_t>(std::min<uint64_t>(last_bytes_, body_.content_length - body_count_));
  // Refused only for bytes that came: what others hold has arrived too.
  if (!TakeBudget(body_count_ + n)) {
    body_count_ += n;
    return Event::ServiceUnavailable;
  }
  if (body_.kind == ContentKind::Dime) {
    try {
      dime_request_->Deserialize(reinterpret_cast<const uint8_t*>(received_), n);
    } catch (dime::DIMEParserException* e) {
      delete e;
      return Event::SocketClosed;
    }
  } else if (body_direct_) {
    body_bytes_.resize(static_cast<size_t>(body_count_ + n));  // the rest of the window unfilled
  } else {
    body_bytes_.append(received_, n);
  }
  body_count_ += n;
  if (body_count_ >= body_.content_length) return Event::BodyComplete;
  return PostBodyReceive();
}

Event Exchange::PostBodyReceive() {
  const uint64_t remaining = body_.content_length - body_count_;
  // The last bytes come through the receive buffer, with room to take what a
  // client sends past its body (a stray line end): the close must not find it
  // unread, or the peer is reset and may lose the reply.
  constexpr size_t kTail = kMaxReceiveBytes / 2;
  body_direct_ = body_.kind != ContentKind::Dime && remaining > kTail;
  // A DIME body is parsed as it comes, through the large buffer; what a
  // client sends past it is read with it and dropped.
  if (body_.kind == ContentKind::Dime) return PostLargeReceive();
  if (!body_direct_) return PostReceive();
  const size_t window = static_cast<size_t>(std::min<uint64_t>(remaining - kTail, kBodyReserve));
  body_bytes_.resize(static_cast<size_t>(body_count_) + window);
  return io_.PostReceive(body_bytes_.data() + body_count_, window) ? Event::None
                                                                   : Event::SocketClosed;
}

// ---- Dispatch ------------------------------------------------------------------------

Event Exchange::DispatchMethod() {
  switch (line_.method) {
    case Method::Get:
      return HandleGet();
    case Method::Head:
      return HandleHead();
    case Method::Post:
      return HandlePost();
    case Method::None:
      break;
  }
  return Event::MethodNotAllowed;
}

const EndpointInfo* Exchange::RequestEndpoint() {
  if (!uri_split_) {
    SplitRequestUri(line_.uri, &path_, &query_);
    endpoint_ = FindEndpoint(config_->endpoints, path_, &endpoint_uri_, &extra_path_);
    uri_split_ = true;
  }
  return endpoint_;
}

Event Exchange::HandleGet() {
  const EndpointInfo* endpoint = RequestEndpoint();
  if (endpoint == nullptr) return ServeStaticFile(/*head_only=*/false);
  if (RefuseSoapCall(*endpoint)) return Event::ResponseQueued;
  if (HandleSoapGet(*endpoint) == Event::ResponseQueued) return Event::ResponseQueued;
  return SendEndpointPage();
}

Event Exchange::HandleHead() {
  if (RequestEndpoint() != nullptr) return Event::Forbidden;
  return ServeStaticFile(/*head_only=*/true);
}

Event Exchange::HandlePost() {
  if (body_.content_length == 0) return Event::BadRequest;
  if (body_.kind == ContentKind::Dime && !(dime_request_ && dime_request_->IsComplete())) {
    return Event::BadRequest;  // the body ended before the message did
  }
  const EndpointInfo* endpoint = RequestEndpoint();
  if (endpoint == nullptr) return Event::NotFound;
  if (RefuseSoapCall(*endpoint)) return Event::ResponseQueued;
  return HandleSoapPost(*endpoint);
}

SoapCall Exchange::MakeSoapCall(const EndpointInfo& endpoint, bool post) {
  SoapCall call;
  call.endpoint = &endpoint;
  call.endpoint_uri = endpoint_uri_;
  call.extra_path = extra_path_;
  call.query_string = query_;
  call.trace_enabled = config_->logs.enable_trace_log;
  const std::chrono::seconds timeout = host_.ClientTimeout();
  if (timeout.count() > 0) call.deadline = started_ + timeout;
  call.budget = host_.Budget();
  if (post) {
    call.soap_action = body_.soap_action;
    call.soap_version = soap_version_;
    call.kind = body_.kind;
    call.body = body_bytes_;
    if (body_bytes_.size() > kLargeBodyBytes) call.body_block = &body_bytes_;
    if (body_.kind == ContentKind::Dime) call.dime = dime_request_.get();
  }
  return call;
}

Event Exchange::HandleSoapPost(const EndpointInfo& endpoint) {
  SoapDispatch* dispatch = host_.Dispatch();
  if (dispatch == nullptr) return InternalError(InternalErrorCode::NoSoapDispatch);
  switch (body_.kind) {
    case ContentKind::SoapXml:
      soap_version_ = 11;
      if (headers_.Find("SOAPACTION") == nullptr) {
        return InternalError(InternalErrorCode::MissingSoapAction);
      }
      break;
    case ContentKind::Soap12Xml:
      soap_version_ = 12;
      break;
    case ContentKind::Dime: {
      const dime::DimePayload* envelope = dime_request_->Payload(0);
      soap_version_ = envelope != nullptr && envelope->Type() == kSoap11EnvelopeNamespace ? 11 : 12;
      break;
    }
    case ContentKind::None:
      return Event::BadRequest;
  }
  SoapCall call = MakeSoapCall(endpoint, /*post=*/true);
  if (!TakeWorkingShare()) return Event::WorkingMemoryBusy;
  // Given back once the message is answered, on every way out.
  const base::ScopeGuard returned([this] { ReturnWorkingShare(); });
  call.before_outbound_wait = [this] { ReturnWorkingShare(); };
  SoapAnswer answer;
  if (!dispatch->ProcessSoapPost(call, &answer)) {
    return InternalError(InternalErrorCode::NoResponse);
  }
  // Nothing reads the body once the answer is made: a large one's memory
  // serves the next request rather than wait for the answer to be sent.
  if (body_bytes_.capacity() > kBodyReserve) body_bytes_.reset();
  return SendAnswer(answer, /*soap_get=*/false);
}

Event Exchange::HandleSoapGet(const EndpointInfo& endpoint) {
  SoapDispatch* dispatch = host_.Dispatch();
  if (dispatch == nullptr) return InternalError(InternalErrorCode::NoSoapDispatch);
  const SoapCall call = MakeSoapCall(endpoint, /*post=*/false);
  SoapAnswer answer;
  if (!dispatch->ProcessSoapGet(call, &answer)) {
    return InternalError(InternalErrorCode::NoResponse);
  }
  return SendAnswer(answer, /*soap_get=*/true);
}

Event Exchange::SendAnswer(SoapAnswer& answer, bool soap_get) {
  if (config_->logs.enable_trace_log && !answer.trace_record.empty() && host_.Logger() != nullptr) {
    host_.Logger()->WriteTraceRecord(answer.trace_record);
  }
  DiscardQueue();
  const ReplyContext reply = MakeReply();
  scratch_.clear();
  status_ = answer.status;
  if (answer.status == 204) {
    AppendNoContent(&scratch_, reply);
    Queue(scratch_);
    return Event::ResponseQueued;
  }
  if (answer.dime) {
    dime_reply_ = std::move(answer.dime);
    const uint64_t length = dime_reply_->ComputeMessageLength();
    if (length == 0) {
      dime_reply_.reset();
      return InternalError(InternalErrorCode::ReplyFailed);
    }
    body_.kind = ContentKind::Dime;
    AppendSoapReplyHeader(&scratch_, answer.status, ContentKind::Dime, length, reply);
    Queue(scratch_);
    if (!reply.head_only) {
      Part part;
      part.dime = true;
      queue_.push_back(std::move(part));
      bytes_sent_ += length;
    }
    return Event::ResponseQueued;
  }
  ContentKind kind = body_.kind;
  if (soap_get) {
    kind = ContentKind::Soap12Xml;
  } else if (kind == ContentKind::Dime) {
    kind = answer.soap_version == 11 ? ContentKind::SoapXml : ContentKind::Soap12Xml;
  }
  AppendSoapReplyHeader(&scratch_, answer.status, kind, answer.body.size(), reply);
  if (!reply.head_only && answer.body.size() >= kLargeBodyBytes) {
    // Sent as it is, after the header: copying it behind the header would
    // cost more than a second send.
    Queue(scratch_);
    Part part;
    part.block = std::move(answer.body);
    bytes_sent_ += part.block.size();
    queue_.push_back(std::move(part));
    return Event::ResponseQueued;
  }
  // Straight behind the header, not through scratch_, which the slot keeps.
  Part part;
  part.bytes.reserve(scratch_.size() + (reply.head_only ? 0 : answer.body.size()));
  part.bytes.assign(scratch_.begin(), scratch_.end());
  if (!reply.head_only) {
    part.bytes.insert(part.bytes.end(), answer.body.data(), answer.body.data() + answer.body.size());
  }
  bytes_sent_ += part.bytes.size();
  queue_.push_back(std::move(part));
  return Event::ResponseQueued;
}

Event Exchange::InternalError(InternalErrorCode code) {
  error_code_ = code;
  return Event::InternalError;
}

// ---- Replies -------------------------------------------------------------------------

void Exchange::Queue(std::string_view bytes) {
  if (bytes.empty()) return;
  bytes_sent_ += bytes.size();
  // Parts queued before sending starts share one buffer, so the wire bytes
  // are the same with fewer sends.
  if (!queue_.empty()) {
    Part& last = queue_.back();
    if (!last.file.Valid() && !last.dime && last.block.empty()) {
      last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
      return;
    }
  }
  Part part;
  part.bytes.assign(bytes.begin(), bytes.end());
  queue_.push_back(std::move(part));
}

void Exchange::QueueFile(net::UniqueFd file, uint64_t size) {
  Part part;
  part.file = std::move(file);
  part.file_size = size;
  queue_.push_back(std::move(part));
  bytes_sent_ += size;
}

void Exchange::DiscardQueue() {
  queue_.clear();
  dime_reply_.reset();
  bytes_sent_ = 0;
}

bool Exchange::RefuseSoapCall(const EndpointInfo& endpoint) {
  SoapDispatch* dispatch = host_.Dispatch();
  if (dispatch == nullptr) return false;
  const std::optional<SoapRefusal> refusal = dispatch->Refuse(endpoint, address_);
  if (!refusal) return false;
  host_.LogEvent(refusal->event_line);
  host_.CountHTTPError();
  SendFaultPage("Client", refusal->fault_text);
  return true;
}

Event Exchange::SendNext() {
  while (!queue_.empty()) {
    Part& part = queue_.front();
    if (part.dime) {
      // One record per send, serialized as the previous one completes.
      std::vector<char> record(dime::kRecordSize);
      size_t written = 0;
      bool more = false;
      try {
        more = dime_reply_->Serialize(reinterpret_cast<uint8_t*>(record.data()), record.size(),
                                      &written);
      } catch (dime::DIMEParserException* e) {
        delete e;
        return Event::SocketClosed;
      }
      if (!more) queue_.pop_front();
      if (written == 0) continue;
      record.resize(written);
      return io_.PostSend(std::move(record)) ? Event::None : Event::SocketClosed;
    }
    bool posted;
    if (part.file.Valid()) {
      posted = io_.PostSendFile(std::move(part.file), part.file_size);
    } else if (!part.block.empty()) {
      const size_t size = part.block.size();
      posted = io_.PostSend(net::OwnedBytes(part.block.Release(), {&com::GiveLargeBlock}), size);
    } else {
      posted = io_.PostSend(std::move(part.bytes));
    }
    queue_.pop_front();
    return posted ? Event::None : Event::SocketClosed;
  }
  return Event::AllSent;
}

Event Exchange::LogRequest() {
  if (peer_to_name_) {
    char text[NI_MAXHOST];
    peer_ = getnameinfo(reinterpret_cast<const sockaddr*>(&*peer_to_name_), sizeof *peer_to_name_,
                        text, sizeof text, nullptr, 0, NI_NAMEREQD) == 0
                ? text
                : "0.0.0.0";
    peer_to_name_.reset();
  }
  if (RequestLogger* logger = host_.Logger()) {
    RequestRecord record;
    record.peer = peer_;
    record.request_time = request_time_;
    record.request_line = request_line_;
    record.status = status_;
    record.bytes_sent = bytes_sent_;
    record.user_agent = headers_.Get("USER-AGENT");
    logger->LogRequest(record);
  }
  host_.AddBytesSent(bytes_sent_);
  return error_page_ ? Event::ErrorPageLogged : Event::RequestLogged;
}

}  // namespace server
