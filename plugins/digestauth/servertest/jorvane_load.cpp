// Load driver, run by hand (scripts/digest_load_bench.sh starts the servers):
// management reads through braskel with and without the digest processor,
// each client keeping its own nonce chain, with 1 and 16 clients. Prints
// requests per second and latency percentiles per endpoint and client count.
//
//   jorvane_load PORT USER REALM PASSWORD [SECONDS] [RUNS]
//
// RUNS is a comma list of runs, each "plain" or "digest" and a client count
// (default "plain:1,digest:1,plain:16,digest:16").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/digestauth/protocol.h"
#include "xml/codecs.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  uint16_t port;
  std::string user, realm, password;
};

// One HTTP/1.0 exchange on a fresh connection; the whole answer, "" on failure.
std::string Exchange(uint16_t port, const std::string& request) {
  // Each exchange opens a new loopback connection and reads until the peer closes or an error
  // occurs, so the reply is complete only if the server closes after answering. A failed connect
  // returns "", while a partial send still reads whatever comes back.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
      // which would end the whole load run.
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[16384];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Plain text search: returns what follows the first "<name>" up to the next '<'. For
// "<Nonce>ab</Nonce>", start skips the 7 characters of "<Nonce>" and the result is "ab". It
// returns "" when the tag is absent, and it does not match tags that carry a prefix or attributes.
std::string Field(const std::string& body, const std::string& name) {
  const size_t at = body.find("<" + name + ">");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return body.substr(start, body.find('<', start) - start);
}

// Sends one GetServerStats call, with the SOAP Header only when `header` is non-empty.
// Content-Length is the envelope's byte count.
std::string Call(uint16_t port, const std::string& path, const std::string& header) {
  const std::string envelope =
      "<?xml version=\"1.0\"?><E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "E:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
      (header.empty() ? "" : "<E:Header>" + header + "</E:Header>") +
      "<E:Body><m:GetServerStats xmlns:m=\"urn:quorvel:QVSOAPSvrMgr\"/></E:Body></E:Envelope>";
  return Exchange(port, "POST " + path +
                            " HTTP/1.0\r\nContent-Type: text/xml\r\nSOAPAction: "
                            "\"urn:quorvel:QVSOAPSvrMgr#GetServerStats\"\r\nContent-Length: " +
                            std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
}

// Recomputes the user hash on every call, so the measured digest cost includes it on the client
// side. The Base64 proof binds both the server nonce and this request's client nonce.
std::string ClientAuth(const Target& t, const std::string& nonce, const std::string& cnonce) {
  const std::string hash = digestauth::UserHash(t.user, t.realm, t.password);
  const digestauth::Digest proof = digestauth::ClientProof(hash, nonce, &cnonce);
  std::string auth;
  xml::Base64Encode(proof.data(), proof.size(), auth);
  return "<da:ClientAuth xmlns:da=\"urn:quorvel:soap:digest-auth\"><Nonce>" + nonce +
         "</Nonce><Auth>" + auth + "</Auth><UserID>" + t.user + "</UserID><Realm>" + t.realm +
         "</Realm><ClientNonce>" + cnonce + "</ClientNonce></da:ClientAuth>";
}

// Each thread writes only its own Result, so nothing is locked. Run reads them only after every
// thread has been joined.
struct Result {
  std::vector<double> latencies_ms;
  size_t failures = 0;
  std::string first_failure;
  // Answers without a next challenge, or with another request's.
  size_t mixed = 0;
  std::string first_mixed;
};

// One client: with `digest`, a challenge first, then each call answers the
// last NextChallenge.
void Client(const Target& t, bool digest, Clock::time_point end, int id, Result* out) {
  const std::string path = digest ? "/QVSOAPSvrCP" : "/QVSOAPSvrCPOpen";
  std::string nonce;
  // The first challenge comes from a call without a header. If that call fails, nonce stays "",
  // the first real call fails, and the failure path restarts the chain.
  if (digest) nonce = Field(Call(t.port, path, ""), "Nonce");
  // A request started just before `end` still runs to completion, so a run can last slightly
  // longer than SECONDS.
  for (int i = 0; Clock::now() < end; ++i) {
    // Unique per client and iteration, e.g. client 3 on its 8th request sends "3-7".
    const std::string cnonce = std::to_string(id) + "-" + std::to_string(i);
    const auto start = Clock::now();
    const std::string reply = Call(t.port, path, digest ? ClientAuth(t, nonce, cnonce) : "");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A reply shorter than 12 bytes, including "", never compares equal, so it counts as a
    // failure.
    const bool ok =
        reply.compare(0, 12, "HTTP/1.0 200") == 0 || reply.compare(0, 12, "HTTP/1.1 200") == 0;
    if (!ok) {
      // The first failure's answer says why; the rest are only counted.
      if (out->failures == 0) out->first_failure = reply;
      ++out->failures;
      if (digest) nonce = Field(reply, "Nonce");  // start the chain again
      continue;
    }
    // Only successful requests are timed into the percentiles and counted in req/s.
    out->latencies_ms.push_back(ms);
    if (digest) {
      nonce = Field(reply, "Nonce");
      // The next challenge answers this request's own client nonce.
      if (Field(reply, "ClientNonce") != cnonce) {
        if (out->mixed == 0) out->first_mixed = cnonce + " answered by:\n" + reply;
        ++out->mixed;
      }
    }
  }
}

void Run(const Target& t, bool digest, int clients, int seconds) {
  std::vector<Result> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  for (int c = 0; c < clients; ++c) {
    // std::cref keeps the thread from copying Target. `results` was sized up front and never
    // grows, so each pointer stays valid.
    threads.emplace_back(Client, std::cref(t), digest, end, c, &results[static_cast<size_t>(c)]);
  }
  for (std::thread& th : threads) th.join();
  // Elapsed time is measured after the joins, so any overrun past the deadline is included in
  // req/s.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  size_t failures = 0;
  for (const Result& r : results) {
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    failures += r.failures;
  }
  std::sort(all.begin(), all.end());
  // Nearest-rank index floor(p*n), clamped to the last element. With n=200 and p=0.99, the index
  // is 198; with n=1, the index is 0. An empty run reports 0.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf(
      "%-8s clients=%-3d requests=%-7zu failed=%-5zu req/s=%8.1f  p50=%7.2f ms  "
      "p90=%7.2f ms  p99=%7.2f ms\n",
      digest ? "digest" : "plain", clients, all.size(), failures,
      static_cast<double>(all.size()) / elapsed, pct(0.5), pct(0.9), pct(0.99));
  // Only the first client that saw mismatches is reported, and likewise for failures below.
  for (const Result& r : results) {
    if (r.mixed == 0) continue;
    std::fprintf(stderr, "%zu answers without this request's next challenge; first: %s\n", r.mixed,
                 r.first_mixed.c_str());
    break;
  }
  for (const Result& r : results) {
    if (r.failures == 0) continue;
    std::fprintf(stderr, "first failed answer (%zu bytes):\n%s\n", r.first_failure.size(),
                 r.first_failure.c_str());
    break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT USER REALM PASSWORD [SECONDS] [RUNS]\n", argv[0]);
    return 2;
  }
  // atoi does no validation, and the cast keeps only the low 16 bits of the port.
  const Target t{static_cast<uint16_t>(std::atoi(argv[1])), argv[2], argv[3], argv[4]};
  const int seconds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;
  std::istringstream runs(argc > 6 ? argv[6] : "plain:1,digest:1,plain:16,digest:16");
  for (std::string run; std::getline(runs, run, ',');) {
    const size_t colon = run.find(':');
    const std::string kind = run.substr(0, colon);
    // For "digest:16", colon is 6 and clients is 16. A missing colon or a non-number gives 0,
    // which the check below rejects.
    const int clients = colon == std::string::npos ? 0 : std::atoi(run.c_str() + colon + 1);
    if ((kind != "plain" && kind != "digest") || clients < 1) {
      // Runs listed earlier have already printed their results before this exit.
      std::fprintf(stderr, "not a run: %s\n", run.c_str());
      return 2;
    }
    Run(t, kind == "digest", clients, seconds);
  }
  return 0;
}
