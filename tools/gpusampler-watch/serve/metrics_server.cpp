#include "serve/metrics_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "serve/gzip_body.h"
#include "serve/system_sockets.h"

namespace {

using namespace system_sockets;

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one client may cost: a request's header (request line included) of
// at most kHeaderLimit bytes, read and written within kTimeout each, and
// at most kMaxConnections clients at once. A kept-alive connection waits
// kIdleTimeout for its next request. A new client beyond the limit takes
// the place of the one that has waited longest for its request, so that
// idle or slow clients cannot keep a scraper out.
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBufferLimit = 2 * kHeaderLimit;
constexpr auto kTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(2);
constexpr int kMaxConnections = 64;
// Descriptors kept free of connections for the rest of the tool: the
// files each interval opens (the report, the folder it syncs), what the
// driver opens, and the connection accepted before an older one goes.
constexpr long kReservedDescriptors = 16;
// A refused client's rest is read and dropped for a while, so that the
// refusal reaches it rather than a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainLimit = 1024 * 1024;

constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kLandingPage[] =
    "<!DOCTYPE html>\n<html><head><title>gpusampler-watch</title></head>\n"
    "<body><h1>gpusampler-watch</h1>\n"
    "<p><a href=\"/metrics\">Metrics</a> of the last interval, and its "
    "<a href=\"/health\">health</a>.</p></body></html>\n";

// What the interval loop hands the server.
// The exposition also comes gzipped, compressed here on the interval's
// thread so that a scrape costs no compression; empty when zlib failed.
struct Published {
  std::mutex mutex;
  std::shared_ptr<const std::string> exposition;
  std::shared_ptr<const std::string> gzipped;
  Clock::time_point at;
  Clock::duration interval{};

  void Set(std::string text) {
    auto packed = std::make_shared<const std::string>(Gzip(text));
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard<std::mutex> lock(mutex);
    exposition = std::move(shared);
    gzipped = std::move(packed);
    at = Clock::now();
  }
};

struct Reply {
  http::status status;
  const char *type;
  std::shared_ptr<const std::string> body;
  bool gzipped = false;
};

std::shared_ptr<const std::string> Text(const char *text) {
  return std::make_shared<const std::string>(text);
}

// The answer to a GET or HEAD of `path`, gzipped for a client that takes
// it.
Reply Answer(const std::string &path, bool acceptsGzip, Published *published) {
  if (path == "/metrics") {
    std::lock_guard<std::mutex> lock(published->mutex);
    if (acceptsGzip && published->gzipped != nullptr &&
        !published->gzipped->empty()) {
      return {http::status::ok, kMetricsType, published->gzipped, true};
    }
    return {http::status::ok, kMetricsType, published->exposition};
  }
  if (path == "/") return {http::status::ok, "text/html; charset=utf-8",
                           Text(kLandingPage)};
  if (path == "/health") {
    Clock::time_point at;
    Clock::duration interval;
    {
      std::lock_guard<std::mutex> lock(published->mutex);
      at = published->at;
      interval = published->interval;
    }
    double age = std::chrono::duration<double>(Clock::now() - at).count();
    bool fresh = Clock::now() - at < 2 * interval;
    char text[96];
    snprintf(text, sizeof text, "%s: the last interval ended %.3f s ago\n",
             fresh ? "ok" : "stale", age);
    return {fresh ? http::status::ok : http::status::service_unavailable,
            "text/plain; charset=utf-8", std::make_shared<const std::string>(text)};
  }
  return {http::status::not_found, "text/plain; charset=utf-8",
          Text("not found: try /metrics\n")};
}

class Session;

// The open connections, the one that has waited longest for its request
// first. Only the server's thread touches it.
struct Connections {
  std::list<Session *> open;
  size_t limit = kMaxConnections;

  // Closes the connection that has waited longest for a request (or for a
  // refused client to read its answer); false when every one is being
  // answered.
  bool CloseOldestWaiting();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Published *published, Connections *connections)
      : stream_(std::move(socket)),
        buffer_(kBufferLimit),
        published_(published),
        connections_(connections),
        place_(connections->open.insert(connections->open.end(), this)) {}
  ~Session() { Close(); }

  // Waiting for a request, or for a refused client to read its answer:
  // the connection may go to make room.
  bool waiting() const { return !answering_; }

  // The first request may take kTimeout; a kept-alive connection waits no
  // longer than kIdleTimeout for its next.
  void Read(bool first = true) {
    answering_ = false;
    connections_->open.splice(connections_->open.end(), connections_->open,
                              place_);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    stream_.expires_after(first ? kTimeout : kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error,
                                                 size_t) {
                       self->OnRead(error);
                     });
  }

 private:
  void OnRead(beast::error_code error) {
    if (error == http::error::header_limit ||
        error == http::error::buffer_overflow) {
      // The parser names the target once the request line is whole.
      Refuse(parser_->get().target().empty()
                 ? http::status::uri_too_long
                 : http::status::request_header_fields_too_large);
      return;
    }
    if (error == http::error::end_of_stream || error) {
      if (error != http::error::end_of_stream && error != beast::error::timeout &&
          error != net::error::operation_aborted && parser_->got_some()) {
        Refuse(http::status::bad_request);
        return;
      }
      Close();
      return;
    }
    answering_ = true;
    const auto &request = parser_->get();
    bool head = request.method() == http::verb::head;
    if (!head && request.method() != http::verb::get) {
      Refuse(http::status::method_not_allowed);
      return;
    }
    std::string path(request.target());
    path = path.substr(0, path.find('?'));
    Reply reply = Answer(
        path,
        AcceptsGzip(std::string(request[http::field::accept_encoding])),
        published_);
    if (reply.body == nullptr) reply.body = Text("");
    Send(reply, head, request.keep_alive(), request.version());
  }

  void Send(const Reply &reply, bool head, bool keepAlive, unsigned version) {
    auto response =
        std::make_shared<http::response<http::string_body>>(reply.status,
                                                            version);
    response->set(http::field::content_type, reply.type);
    if (reply.status == http::status::method_not_allowed) {
      response->set(http::field::allow, "GET, HEAD");
    }
    if (reply.type == kMetricsType) {
      response->set(http::field::vary, "Accept-Encoding");
    }
    if (reply.gzipped) response->set(http::field::content_encoding, "gzip");
    response->keep_alive(keepAlive);
    if (!head) response->body() = *reply.body;
    response->content_length(reply.body->size());
    stream_.expires_after(kTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, keepAlive](
                          beast::error_code error, size_t) {
                        if (error || !keepAlive) {
                          self->Close();
                        } else {
                          self->Read(false);
                        }
                      });
  }

  // Answers with `status` and closes, reading what the client still sends
  // for a moment so that it sees the answer.
  void Refuse(http::status status) {
    answering_ = true;
    auto response =
        std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed) {
      response->set(http::field::allow, "GET, HEAD");
    }
    response->keep_alive(false);
    response->body() = std::string(http::obsolete_reason(status)) + "\n";
    response->prepare_payload();
    stream_.expires_after(kTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](
                          beast::error_code error, size_t) {
                        if (error) {
                          self->Close();
                          return;
                        }
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(
                            tcp::socket::shutdown_send, ignored);
                        self->answering_ = false;
                        self->stream_.expires_after(kDrainTime);
                        self->Drain();
                      });
  }

  void Drain() {
    stream_.async_read_some(
        net::buffer(drain_, sizeof drain_),
        [self = shared_from_this()](beast::error_code error, size_t n) {
          self->drained_ += n;
          if (error || self->drained_ > kDrainLimit) {
            self->Close();
          } else {
            self->Drain();
          }
        });
  }

  friend struct Connections;

  // Gives the descriptor back at once; what is pending then ends aborted.
  void Close() {
    if (closed_) return;
    closed_ = true;
    connections_->open.erase(place_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  char drain_[4096];
  size_t drained_ = 0;
  Published *published_;
  Connections *connections_;
  std::list<Session *>::iterator place_;
  bool answering_ = false;
  bool closed_ = false;
};

bool Connections::CloseOldestWaiting() {
  for (Session *session : open) {
    if (session->waiting()) {
      session->Close();
      return true;
    }
  }
  return false;
}

}  // namespace

struct MetricsServer::State {
  // Before the context: the sessions it still holds when it goes use them.
  Published published;
  Connections connections;
  net::io_context context{1};
  tcp::acceptor acceptor{context};
  net::steady_timer pause{context};
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == net::error::operation_aborted) return;
      if (error) {
        // Out of descriptors, most likely: try again in a moment rather
        // than spin.
        pause.expires_after(std::chrono::milliseconds(100));
        pause.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      if (connections.open.size() < connections.limit ||
          connections.CloseOldestWaiting()) {
        std::make_shared<Session>(std::move(socket), &published, &connections)
            ->Read();
      } else {
        // Every connection is being answered, which takes kTimeout at most.
        beast::error_code ignored;
        socket.close(ignored);
      }
      Accept();
    });
  }
};

MetricsServer::MetricsServer() : state_(new State) {}

MetricsServer::~MetricsServer() {
  state_->context.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

namespace {

// Every address on both families where the system allows it, else IPv4.
bool OpenEveryAddress(tcp::acceptor *acceptor, uint16_t port,
                      tcp::endpoint *endpoint, beast::error_code *error) {
  acceptor->open(tcp::v6(), *error);
  if (!*error) {
    acceptor->set_option(net::ip::v6_only(false), *error);
    *endpoint = tcp::endpoint(tcp::v6(), port);
    if (!*error) return true;
    beast::error_code ignored;
    acceptor->close(ignored);
  }
  *endpoint = tcp::endpoint(tcp::v4(), port);
  acceptor->open(tcp::v4(), *error);
  return !*error;
}

// Why `ip` can take no connection, though the system lets a socket bind
// it; empty when it can.
std::string NotListenable(net::ip::address ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_multicast()) return "a multicast address";
  if (ip.is_v4() && (ip.to_v4() == net::ip::address_v4::broadcast() ||
                     IsLocalBroadcast(ip.to_v4().to_uint()))) {
    return "a broadcast address";
  }
  return std::string();
}

// The common refusals in our own words, the same on every system (wine,
// for one, has no text for them).
std::string Why(const beast::error_code &error) {
  if (error == net::error::access_denied) return "not permitted";
  if (error == boost::system::errc::address_not_available) {
    return "not an address of this machine";
  }
  return error.message();
}

}  // namespace

ListenResult MetricsServer::Listen(const ListenAddress &address,
                                   std::string *why) {
  tcp::acceptor &acceptor = state_->acceptor;
  beast::error_code error;
  tcp::endpoint endpoint;
  if (address.host.empty()) {
    OpenEveryAddress(&acceptor, address.port, &endpoint, &error);
  } else {
    net::ip::address ip = net::ip::make_address(address.host, error);
    if (error || ip.is_v6() != address.ipv6) {
      *why = "not a numeric address";
      return ListenResult::kBadAddress;
    }
    std::string kind = NotListenable(ip);
    if (!kind.empty()) {
      *why = "not an address of this machine: " + kind;
      return ListenResult::kBadAddress;
    }
    endpoint = tcp::endpoint(ip, address.port);
    acceptor.open(endpoint.protocol(), error);
  }
#if defined(_WIN32)
  // Windows lets another socket take a port in use unless it is ours
  // alone.
  if (!error) {
    BOOL exclusive = TRUE;
    setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
  }
#else
  // A restart may bind while the last run's connections linger.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error == net::error::address_in_use) {
    *why = "address in use";
    return ListenResult::kInUse;
  }
  if (error) {
    *why = Why(error);
    return ListenResult::kBadAddress;
  }
  return ListenResult::kListening;
}

void MetricsServer::Start(Clock::duration interval, std::string exposition) {
  state_->connections.limit =
      ConnectionLimit(kMaxConnections, kReservedDescriptors);
  state_->published.interval = interval;
  state_->published.Set(std::move(exposition));
  state_->Accept();
  state_->thread = std::thread([this] { state_->context.run(); });
}

void MetricsServer::Publish(std::string exposition) {
  state_->published.Set(std::move(exposition));
}
