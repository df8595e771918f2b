// The DXtrade platform simulator on Boost.Beast: one io_context on one thread, so the platform
// state (sessions, open push channels, quotes, recording) needs no locks. The platform logic
// (`Platform`) knows nothing of the stream type; the HTTP and WebSocket sessions are templates
// over plain TCP and TLS streams and only move bytes.
#include "dx_platform.hpp"

#include <velk/sim/dx_server.hpp>
#include <velk/sim/dx_tls.hpp>
#include <velk/sim/dx_wire.hpp>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::sim {
namespace {

using namespace dx;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Selects the TLS branches at compile time, since a plain stream has neither a handshake nor an
// asynchronous shutdown.
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// One open push channel. It plays its script through run_step, then counts as live and takes
// broadcasts; all frames leave through one queue drained by write_next. Each pending handler holds
// a shared_ptr to the session, so it lives as long as a read, write or timer is outstanding.
template <class Stream>
class WsSession final : public PushSink, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // The timers take their executor from ws_, so ws_ must be declared before them: members are
  // initialised in declaration order.
  WsSession(Stream&& stream, Platform& platform, std::uint64_t conn, std::string session_key)
      : ws_(std::move(stream)),
        platform_(platform),
        timer_(ws_.get_executor()),
        fault_timer_(ws_.get_executor()),
        conn_(conn),
        key_(std::move(session_key)) {}

  void accept(Request req) {
    // The client only listens; an idle timeout would cut a quiet but healthy channel.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velk-sim"); }));
    // A larger message from the client fails the read, which ends the channel through on_read.
    ws_.read_message_max(kBodyLimit);
    ws_.async_accept(
        req, [self = this->shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Frames for a closed or muted channel are dropped without notice. Otherwise they are queued,
  // and write_next does nothing if a write is already running.
  void push(std::string frame) override {
    if (!open_ || muted_) return;
    queue_.push_back(std::move(frame));
    write_next();
  }
  void push_quote(std::string frame) override {
    // The limit counts every queued frame, not only quotes: with 1024 waiting, a quote is dropped
    // while a frame passed to push is still queued.
    if (queue_.size() >= kMaxQueuedQuoteFrames) return;
    push(std::move(frame));
  }
  const std::string& session_key() const override { return key_; }
  // False while the script is still running, so a channel can be registered with the platform
  // before its snapshot has gone out.
  bool live() const override { return open_ && live_ && !muted_; }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) {
      platform_.recorder().add({{"event", "ws_error"}, {"conn", conn_}, {"error", ec.message()}});
      return;
    }
    // Must precede run_step, because run_step, push and write_next all return at once while the
    // channel is not open.
    open_ = true;
    platform_.add_sink(this->shared_from_this());
    script_ = platform_.snapshot_script(key_, timed_);
    // Reading starts alongside the script. Beast handles pings and close frames only inside a
    // read, and a failed read is how the session learns that the peer has gone.
    read_next();
    run_step();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  // Every ending that leaves the transport to the read side comes here: a close from either end,
  // or a broken connection.
  void on_read(beast::error_code ec) {
    if (ec) {
      json entry = {{"event", "ws_close"}, {"conn", conn_}};
      if (ec == websocket::error::closed) {
        // closing_ is set only by start_close, so it tells a close handshake we began from one the
        // client began.
        entry["by"] = closing_ ? "server" : "client";
        entry["code"] = static_cast<int>(ws_.reason().code);
        entry["reason"] = std::string(ws_.reason().reason.c_str());
      } else {
        entry["by"] = closing_ ? "server" : "transport";
        entry["error"] = ec.message();
      }
      // drop() clears open_ without setting closing_ and writes its own entry, so the read it
      // aborts does not record the same ending twice.
      if (open_ || closing_) platform_.recorder().add(entry);
      open_ = false;
      // Cancelling completes the waits at once, which releases the references their handlers hold
      // on the session.
      timer_.cancel();
      fault_timer_.cancel();
      return;
    }
    platform_.recorder().add({{"event", "ws_message"},
                              {"conn", conn_},
                              {"text", beast::buffers_to_string(buffer_.data())}});
    // Beast appends to the buffer, so without this the next message would be recorded with this
    // one in front of it.
    buffer_.consume(buffer_.size());
    read_next();
  }

  // Runs the script from next_step_ on. Steps without a delay follow each other by recursion, a
  // delayed one returns and is resumed by the timer, and a Close or Drop step ends the script, so
  // such a channel never becomes live.
  void run_step() {
    if (!open_) return;
    if (next_step_ >= script_.size()) {
      // Reaching the end of the script starts the fault clock once and opens the channel to
      // broadcasts.
      if (!live_) start_timed_fault();
      live_ = true;
      return;
    }
    const PushStep& step = script_[next_step_];
    // A delayed step is visited twice. With 200 ms, the first visit sets waited_ and starts the
    // timer; the second finds waited_ set and carries the step out. Without the flag the step
    // would wait again each time.
    if (step.delay_ms > 0 && !waited_) {
      waited_ = true;
      timer_.expires_after(std::chrono::milliseconds(step.delay_ms));
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->run_step();
      });
      return;
    }
    waited_ = false;
    ++next_step_;
    switch (step.kind) {
      case PushStep::Kind::Frame:
        push(step.frame);
        run_step();
        return;
      case PushStep::Kind::Close:
        // Only marks the intent: write_next acts on it once the queue is empty, so frames from
        // earlier steps still go out first.
        close_after_writes_ = true;
        write_next();
        return;
      case PushStep::Kind::Drop:
        drop_after_writes_ = true;
        write_next();
        return;
    }
  }

  void start_timed_fault() {
    // A close outranks silence when both are set: close_ms 5000 with silent_ms 2000 closes after 5
    // seconds and the channel never goes silent.
    const int ms = timed_.close_ms > 0 ? timed_.close_ms : timed_.silent_ms;
    if (ms <= 0) return;
    fault_timer_.expires_after(std::chrono::milliseconds(ms));
    fault_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->open_) return;
      self->on_timed_fault();
    });
  }

  // Either mutes the channel, leaving the connection open and still read, or ends it once the
  // queued frames are written.
  void on_timed_fault() {
    platform_.timed_fault_fired(key_);
    const bool close = timed_.close_ms > 0;
    platform_.recorder().add(
        {{"event", "push_fault"}, {"conn", conn_}, {"fault", close ? "close" : "silent"}});
    if (!close) {
      muted_ = true;
      // The frame being written must outlive its write; the rest is never sent.
      if (!queue_.empty()) queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
      return;
    }
    (timed_.abrupt ? drop_after_writes_ : close_after_writes_) = true;
    // Needed for an idle channel, where no write completion would come along to notice the flag.
    write_next();
  }

  // The only place that starts a write. Beast allows one outstanding write per stream, so writing_
  // guards it and the completion handler calls back here for the next frame. Close and drop are
  // looked at only when the queue has run empty.
  void write_next() {
    if (writing_ || !open_) return;
    if (queue_.empty()) {
      if (close_after_writes_) start_close();
      if (drop_after_writes_) drop();
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The buffer refers to the string without copying it, so the frame stays at the front until
    // the write completes. Appending to a deque does not move its elements, so push may run
    // meanwhile.
    ws_.async_write(net::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return;  // the read side sees the failure and records it
                      self->queue_.pop_front();
                      self->write_next();
                    });
  }

  // Clearing open_ stops further frames and steps, while closing_ lets on_read credit the close to
  // the server. The outcome is recorded there, not in this handler.
  void start_close() {
    open_ = false;
    closing_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this()](beast::error_code) {});
  }

  // Ends the connection with no WebSocket close frame, so the client sees a lost connection rather
  // than an orderly end. The socket's close also aborts the pending read.
  void drop() {
    open_ = false;
    platform_.recorder().add({{"event", "ws_close"}, {"conn", conn_}, {"by", "server_drop"}});
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<Stream> ws_;
  Platform& platform_;
  net::steady_timer timer_;
  net::steady_timer fault_timer_;
  // Filled by snapshot_script and used only after the script has run out.
  TimedFault timed_;
  bool muted_ = false;
  std::uint64_t conn_;
  std::string key_;
  beast::flat_buffer buffer_;
  // While writing_ is true the front element is in use by the write and must not be removed or
  // changed.
  std::deque<std::string> queue_;
  std::vector<PushStep> script_;
  std::size_t next_step_ = 0;
  bool waited_ = false;
  bool writing_ = false;
  bool open_ = false;
  bool live_ = false;
  bool closing_ = false;
  bool close_after_writes_ = false;
  bool drop_after_writes_ = false;
};

// One HTTP connection, handled strictly one request at a time: read_next, on_read, act,
// write_reply, then read_next again if the connection is kept. An accepted upgrade hands the
// stream to a WsSession and ends this object.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Platform& platform, std::uint64_t conn)
      : stream_(std::move(stream)),
        platform_(platform),
        timer_(stream_.get_executor()),
        conn_(conn) {}

  void start() {
    if constexpr (kIsTls<Stream>) {
      // Bounds the handshake, so a client that connects and sends nothing is dropped after 30
      // seconds; read_next lifts the limit again.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(
          ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) {
              self->platform_.recorder().add(
                  {{"event", "tls_error"}, {"conn", self->conn_}, {"error", ec.message()}});
              return;
            }
            self->read_next();
          });
    } else {
      read_next();
    }
  }

 private:
  void read_next() {
    // An idle keep-alive connection may wait as long as it likes. It also leaves no deadline on
    // the stream that a WsSession may take over, which sets its own timeouts.
    beast::get_lowest_layer(stream_).expires_never();
    // A parser serves a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    // The client closed cleanly between requests, so this is a normal end and nothing is recorded.
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec) {
      // Transport trouble (reset, truncated TLS): nothing to answer.
      if (ec.category() != http::make_error_code(http::error::bad_method).category()) return;
      // Not HTTP, or past our limits: say so once and hang up.
      platform_.recorder().add(
          {{"event", "bad_request"}, {"conn", conn_}, {"error", ec.message()}});
      Reply r = json_reply(400, {{"error", "bad request"}});
      keep_alive_ = false;
      return write_reply(std::move(r), false);
    }
    Request req = parser_->release();
    json entry = {{"event", "request"},
                  {"conn", conn_},
                  {"method", std::string(req.method_string())},
                  {"target", std::string(req.target())},
                  {"version", fmt::format("{}.{}", req.version() / 10, req.version() % 10)},
                  {"headers", header_list(req)},
                  {"body", req.body()}};

    if (websocket::is_upgrade(req)) {
      entry["event"] = "ws_upgrade";
      std::string key;
      auto rejection = platform_.check_upgrade(req, key);
      // The 101 is noted before the handshake has been carried out; if that fails, WsSession adds
      // a ws_error entry for the same connection.
      entry["status"] = rejection ? rejection->status : 101;
      platform_.recorder().add(entry);
      if (rejection) {
        keep_alive_ = false;
        return write_reply(std::move(*rejection), false);
      }
      // From here the stream belongs to the WsSession and stream_ is moved-from, so nothing below
      // may touch it. With no new handler pending, this session is destroyed on return.
      auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), platform_, conn_, key);
      ws->accept(std::move(req));
      return;
    }

    Reply reply = platform_.handle(req);
    keep_alive_ = req.keep_alive();
    gzip_ok_ = accepts_gzip(req);
    version_ = req.version();
    if (reply.record) {
      // A reply that is never sent has no status, so null and the kind of fault are recorded in
      // its place.
      if (reply.action == Reply::Action::Answer) {
        entry["status"] = reply.status;
      } else {
        entry["status"] = nullptr;
        entry["fault"] = reply.action == Reply::Action::Silent ? "silent" : "drop";
      }
      // Recorded before any delay, so entries follow the order in which requests were handled, not
      // the order of the answers.
      platform_.recorder().add(entry);
    }
    // Read out before the reply is moved into the timer's handler.
    const int delay = reply.delay_ms;
    if (delay <= 0) return act(std::move(reply));
    timer_.expires_after(std::chrono::milliseconds(delay));
    timer_.async_wait(
        [self = this->shared_from_this(), r = std::move(reply)](beast::error_code wait_ec) mutable {
          if (!wait_ec) self->act(std::move(r));
        });
  }

  // Carries out the platform's decision once any delay has passed. Only Answer leads back to
  // reading another request.
  void act(Reply reply) {
    switch (reply.action) {
      case Reply::Action::Answer:
        return write_reply(std::move(reply), gzip_ok_);
      case Reply::Action::Silent:
        // Hold the connection open and never answer; the pending wait keeps us alive.
        timer_.expires_at(net::steady_timer::time_point::max());
        timer_.async_wait([self = this->shared_from_this()](beast::error_code) {});
        return;
      case Reply::Action::Drop: {
        // The error_code overloads keep a socket the client has already closed from throwing here.
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).socket().close(ec);
        return;
      }
    }
  }

  void write_reply(Reply reply, bool gzip) {
    // Held by shared_ptr and captured by the handler, because async_write refers to the response
    // until it completes.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_);
    res->set(http::field::server, "velk-sim");
    res->set(http::field::content_type, reply.content_type);
    // insert adds a field even if the name is already there, so several Set-Cookie headers all
    // survive; set would keep just the last.
    for (auto& [name, value] : reply.headers) res->insert(name, value);
    if (gzip && gzip_enabled_ && !reply.body.empty()) {
      res->set(http::field::content_encoding, "gzip");
      res->set(http::field::vary, "Accept-Encoding");
      res->body() = dx_gzip(reply.body);
    } else {
      res->body() = std::move(reply.body);
    }
    res->keep_alive(keep_alive_);
    // Works out Content-Length from the body, so it has to come after the choice between gzip and
    // plain.
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        // The next request is read only after this answer is fully written, so
                        // answers on one connection cannot overlap.
                        if (!self->keep_alive_) return self->shutdown();
                        self->read_next();
                      });
  }

  void shutdown() {
    if constexpr (kIsTls<Stream>) {
      // The TLS closing exchange needs the client's cooperation; the limit keeps a silent one from
      // holding the session for longer than 5 seconds.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ec;
      // Closes only the sending direction, so the last answer can still reach the client; the
      // socket itself closes when the session is destroyed.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

 public:
  bool gzip_enabled_ = true;

 private:
  Stream stream_;
  Platform& platform_;
  net::steady_timer timer_;
  std::uint64_t conn_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // HTTP/1.1 until a request has been parsed, which matters for the 400 sent when the very first
  // one is malformed.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool gzip_ok_ = false;
};

}  // namespace

// Owns everything the server runs on. Members are destroyed in reverse order, so the timers,
// acceptor and platform go before the io_context they use, and the options and TLS context outlast
// the sessions that refer to them.
struct DxServer::Impl {
  explicit Impl(DxServerOptions opts) : options(std::move(opts)) {}

  DxServerOptions options;
  std::optional<ssl::context> tls;
  std::string base_url;
  // Sessions live in pending handlers and die with the io_context, after the platform is
  // gone; they hold a Platform& but never use it from their destructors.
  net::io_context io{1};
  std::optional<Platform> platform;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::signal_set> signals;
  net::steady_timer retry_timer{io};

  // Each completed accept starts a session and calls this again, so one accept is pending at a
  // time. Closing the acceptor in stop() completes it with operation_aborted, which ends the loop.
  void accept_next() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or similar: try again shortly instead of stopping to serve.
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([this](beast::error_code e) {
          if (!e) accept_next();
        });
        return;
      }
      beast::error_code ignored;
      // Small push frames go out at once instead of being held back to be merged with later ones.
      // A failure here is not worth losing the connection over.
      socket.set_option(tcp::no_delay(true), ignored);
      // The number that ties together the recording's entries for this connection, including those
      // after an upgrade.
      const auto conn = platform->next_conn_id();
      if (tls) {
        auto s = std::make_shared<HttpSession<TlsStream>>(
            TlsStream(beast::tcp_stream(std::move(socket)), *tls), *platform, conn);
        s->gzip_enabled_ = options.scenario.gzip;
        s->start();
      } else {
        auto s = std::make_shared<HttpSession<PlainStream>>(beast::tcp_stream(std::move(socket)),
                                                            *platform, conn);
        s->gzip_enabled_ = options.scenario.gzip;
        s->start();
      }
      accept_next();
    });
  }
};

DxServer::DxServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
DxServer::~DxServer() = default;

// Does everything that can fail before run(). The socket is already listening on return, so a
// client may connect at once and waits in the backlog until run() accepts it.
Result<std::unique_ptr<DxServer>> DxServer::create(DxServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  auto& o = impl->options;

  if (o.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl->tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    if (o.cert_file.empty()) {
      // Without a certificate file a fresh set is generated, and the CA can be written out for
      // clients to verify against.
      auto material = generate_dx_tls();
      if (!material) return std::move(material).error();
      ctx.use_certificate_chain(net::buffer(material->cert_pem), ec);
      if (!ec) ctx.use_private_key(net::buffer(material->key_pem), ssl::context::pem, ec);
      if (ec) return Error::io(fmt::format("TLS setup failed: {}", ec.message()));
      if (!o.ca_out.empty()) {
        std::ofstream out(o.ca_out, std::ios::trunc);
        out << material->ca_pem;
        // Flushing forces the write, so a full disk or a file that never opened is reported here.
        if (!out.flush()) return Error::io(fmt::format("cannot write CA file '{}'", o.ca_out));
      }
    } else {
      ctx.use_certificate_chain_file(o.cert_file, ec);
      // With no separate key file, the certificate file is expected to hold the key as well.
      if (!ec)
        ctx.use_private_key_file(o.key_file.empty() ? o.cert_file : o.key_file, ssl::context::pem,
                                 ec);
      if (ec) return Error::io(fmt::format("cannot load certificate or key: {}", ec.message()));
    }
  }

  impl->platform.emplace(impl->io, impl->options);
  if (!o.record_file.empty() && !impl->platform->recorder().open(o.record_file)) {
    return Error::io(fmt::format("cannot open record file '{}'", o.record_file));
  }

  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), o.port);
  auto& acceptor = impl->acceptor.emplace(impl->io);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous ones succeeded, so `ec` still holds the first failure when
  // it is checked.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::io(fmt::format("cannot listen on 127.0.0.1:{}: {}", o.port, ec.message()));
  // Read back from the socket because port 0 lets the system pick one, and base_url must name the
  // real port.
  const auto port = acceptor.local_endpoint(ec).port();
  impl->base_url = fmt::format("{}://127.0.0.1:{}", o.tls ? "https" : "http", port);
  return std::unique_ptr<DxServer>(new DxServer(std::move(impl)));
}

std::string DxServer::base_url() const { return impl_->base_url; }

// Blocks the calling thread, which then runs every handler, until stop() takes effect.
void DxServer::run() {
  auto& impl = *impl_;
  if (impl.options.handle_signals) {
    impl.signals.emplace(impl.io, SIGINT, SIGTERM);
    impl.signals->async_wait([this](beast::error_code ec, int) {
      if (!ec) stop();
    });
  }
  impl.platform->start_timers();
  impl.accept_next();
  impl.io.run();
}

void DxServer::stop() {
  // Posted so that the shutdown runs on the io thread, in turn with the other handlers, even when
  // called from another thread. If it is posted before run(), it is carried out as soon as run()
  // starts.
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->platform->stop_timers();
    if (impl->signals) impl->signals->cancel(ec);
    // Open sessions keep reads and timers pending, so run() would not return by itself. Their
    // handlers are not called any more and are destroyed with the io_context.
    impl->io.stop();
  });
}

}  // namespace velk::sim
