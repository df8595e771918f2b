// The steps of connect taken one at a time, so a setup check can say which one fails. The
// requests are the ones connect sends, through the same functions.
#include "dxtrade/session.hpp"

#include <velk/dxtrade.hpp>

namespace velk::dxtrade {

namespace {

// The whole request gets twice the connect limit: a timeout of 10 s gives 10000 ms to connect and
// 20000 ms in total.
http::Options limits(std::chrono::milliseconds timeout) {
  http::Options options;
  options.connect_timeout_ms = timeout.count();
  options.total_timeout_ms = 2 * timeout.count();
  return options;
}

}  // namespace

// State shared by the probe's steps. Members are initialised in declaration order, so `tls` must
// stay above `client`, whose constructor receives it. The push channel later uses the same
// context.
struct SetupProbe::Impl {
  explicit Impl(std::chrono::milliseconds bound) : timeout(bound), client(limits(bound), tls) {}

  std::string base_url;
  std::chrono::milliseconds timeout;
  std::shared_ptr<TlsContext> tls = std::make_shared<TlsContext>();
  http::Client client;
  CookieJar jar;
};

SetupProbe::SetupProbe(std::string base_url, std::chrono::seconds timeout)
    : impl_(std::make_unique<Impl>(timeout)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  impl_->base_url = std::move(base_url);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SetupProbe::~SetupProbe() = default;

const std::string& SetupProbe::base_url() const { return impl_->base_url; }

SetupProbe::Reach SetupProbe::reach() {
  http::Reach got = impl_->client.reach(impl_->base_url);
  switch (got.failure) {
    case http::Reach::Failure::None:
      return {};
    case http::Reach::Failure::Resolve:
      return {ReachFailure::Resolve, std::move(got.reason)};
    case http::Reach::Failure::Connect:
      return {ReachFailure::Connect, std::move(got.reason)};
    case http::Reach::Failure::Tls:
      return {ReachFailure::Tls, std::move(got.reason)};
    case http::Reach::Failure::Other:
      // Leaves the switch for the shared return below, which also catches a value outside the
      // listed ones.
      break;
  }
  return {ReachFailure::Other, std::move(got.reason)};
}

Result<std::string> SetupProbe::login_page() {
  return auth::load_login_page(impl_->client, impl_->base_url, impl_->jar);
}

Result<void> SetupProbe::login(std::string_view username, std::string_view password) {
  return auth::submit_login(impl_->client, impl_->base_url, username, password, impl_->jar);
}

// Opens the push channel with the cookies the jar holds now, so login has to come first.
Result<AppState> SetupProbe::first_accounts() {
  ws::Timings timings;
  timings.open_timeout = impl_->timeout;
  // Zero moves handshake's deadline to the present once a list arrives, ending collection after
  // that frame. If none arrives, it waits out the normal window or an early close and still
  // returns a state, so success alone does not prove a list came.
  timings.after_accounts = std::chrono::milliseconds(0);  // the list is all a check needs
  auto opened = ws::handshake(impl_->base_url, impl_->jar.to_header_string(), timings, std::nullopt,
                              impl_->tls);
  if (!opened) return std::move(opened).error();
  opened->socket->close();
  return std::move(opened->state);
}

}  // namespace velk::dxtrade
