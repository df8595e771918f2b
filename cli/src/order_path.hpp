// The one way an order, close or cancel leaves velk, whichever front end asked for it: the
// account the user saw and confirmed must be the one the request is for, a live account
// needs the user's yes, and the request goes to the broker once, never again. Checks that
// every order must pass (the pre-trade limits, the journal entry) belong here, so that no
// front end can skip them.
#pragma once

#include <velk/broker.hpp>
#include <velk/result.hpp>

#include <string>
#include <string_view>

namespace velk::cli {

// What the user approved: the account shown when the order was asked for, whether it is a
// paper account, and whether the user said yes (the prompt, --yes, the screen's dialog).
struct Approval {
  std::string account_id;
  bool paper = false;
  bool confirmed = false;
};

// Sends `request` once when `approval` covers it; otherwise fails with a Refused error
// (nothing was sent). The broker's confirmation, or its error.
Result<std::string> send_order(BrokerHandle& handle, const PreparedRequest& request,
                               const Approval& approval);
// Cancels `order_id` of the approved account once, on the same terms.
Result<std::string> send_cancel(BrokerHandle& handle, std::string_view order_id,
                                const Approval& approval);

}  // namespace velk::cli
