// The steps of connect taken one at a time, so a setup check can say which one fails. The
// requests are the ones connect sends, through the same functions.
#include "dxtrade/session.hpp"

#include <velk/dxtrade.hpp>

namespace velk::dxtrade {

struct SetupProbe::Impl {
  std::string base_url;
  std::shared_ptr<TlsContext> tls = std::make_shared<TlsContext>();
  http::Client client{http::Options{}, tls};
  CookieJar jar;
};

SetupProbe::SetupProbe(std::string base_url) : impl_(std::make_unique<Impl>()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  impl_->base_url = std::move(base_url);
}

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

Result<AppState> SetupProbe::first_accounts() {
  ws::Timings timings;
  timings.after_accounts = std::chrono::milliseconds(0);  // the list is all a check needs
  auto opened = ws::handshake(impl_->base_url, impl_->jar.to_header_string(), timings, std::nullopt,
                              impl_->tls);
  if (!opened) return std::move(opened).error();
  opened->socket->close();
  return std::move(opened->state);
}

}  // namespace velk::dxtrade
