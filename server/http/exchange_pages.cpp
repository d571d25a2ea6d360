// The exchange's own replies: the error and status pages, the endpoint page
// and static files from the document root.
#include <sys/stat.h>

#include <cassert>
#include <cstdio>
#include <string>

#include "server/http/exchange.h"

namespace server {

Event Exchange::QueueErrorPage(Action action) {
  switch (action) {
    case Action::QueueBadRequestLine:
    case Action::QueueBadVersionlessRequest:
    case Action::QueueBadRequest:
      host_.CountHTTPError();
      return SendStatusPage(400, {});
    case Action::QueueVersionlessNotSupported:
    case Action::QueueVersionNotSupported:
      host_.CountHTTPError();
      return SendStatusPage(505, version_text_);
    case Action::QueueMethodNotAllowed:
      host_.CountHTTPError();
      return SendStatusPage(405, line_.method_text);
    case Action::QueueNotFound:
      return SendStatusPage(404, path_);
    case Action::QueueServiceUnavailable:
      return SendStatusPage(503, {});
    case Action::QueueForbidden:
      return SendStatusPage(403, {});
    case Action::QueueInternalError:
      return QueueInternalErrorPage();
    default:
      return Event::None;
  }
}

Event Exchange::QueueInternalErrorPage() {
  if (error_code_ != InternalErrorCode::Exception) {  // that one was logged with its text
    char text[64];
    std::snprintf(text, sizeof text, "Internal Error: %d!", static_cast<int>(error_code_));
    host_.LogEvent(text);
  }
  host_.CountInternalError();
  if (error_code_ == InternalErrorCode::MissingSoapAction) {
    return SendFaultPage("Client", "Request: SOAPAction HTTP header is missing.");
  }
  return SendStatusPage(500, {});
}

Event Exchange::SendStatusPage(int status, std::string_view argument) {
  // A page replaces whatever part of another reply was queued before it.
  DiscardQueue();
  scratch_.clear();
  AppendStatusPage(&scratch_, status, argument, MakeReply());
  status_ = status;
  // The request may not have been read to its end.
  error_page_ = status >= 400;
  Queue(scratch_);
  return Event::ResponseQueued;
}

Event Exchange::SendFaultPage(std::string_view code, std::string_view text) {
  DiscardQueue();
  scratch_.clear();
  AppendSoapFaultPage(&scratch_, code, text, MakeReply());
  status_ = 500;
  error_page_ = true;
  Queue(scratch_);
  return Event::ResponseQueued;
}

Event Exchange::SendEndpointPage() {
  DiscardQueue();
  scratch_.clear();
  AppendEndpointPage(&scratch_, path_, MakeReply());
  status_ = 200;
  Queue(scratch_);
  return Event::ResponseQueued;
}

Event Exchange::ServeStaticFile(bool head_only) {
  const std::string name = StaticFileName(*config_, path_);
  if (name.empty()) return Event::NotFound;
  // Served only from beneath the root; the name is resolved by the open itself.
  const ConfigSnapshot& config = *config_;
  const int root = config.doc_root.Descriptor(config.doc_base_path);
  if (root < 0) return Event::NotFound;
  size_t prefix = config.doc_base_path.size();
  if (config.doc_base_path.empty() || config.doc_base_path.back() != '/') ++prefix;
  net::UniqueFd file(OpenBeneath(root, std::string_view(name).substr(prefix)));
  if (!file.Valid()) return Event::NotFound;
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) return InternalError(InternalErrorCode::FileStat);
  if (!S_ISREG(st.st_mode)) return Event::NotFound;

  const ReplyContext reply = MakeReply();
  if (const std::string_view* since = headers_.Find("IF-MODIFIED-SINCE")) {
    time_t date = 0;
    // Strictly earlier: a file modified within the named second is sent.
    if (!since->empty() && ParseHttpDate(*since, &date) && st.st_mtim.tv_sec < date) {
      return SendStatusPage(304, {});
    }
  }
  DiscardQueue();
  scratch_.clear();
  assert(config.mime_index.Indexes(config.mime_map) && "snapshot not prepared for readers");
  AppendStaticFileHeader(&scratch_, MimeTypeFor(config.mime_index, name), st.st_mtim.tv_sec,
                         static_cast<uint64_t>(st.st_size), reply);
  status_ = 200;
  Queue(scratch_);
  if (!head_only && st.st_size > 0) QueueFile(std::move(file), static_cast<uint64_t>(st.st_size));
  return Event::ResponseQueued;
}

}  // namespace server
