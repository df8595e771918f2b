/*
 * Sends orders and cancellations only after checking the user's approval. Both functions ask
 * refusal() first and call the broker handle only when it returns nothing; otherwise its error is
 * returned.
 */
#include "order_path.hpp"

#include <fmt/format.h>

#include <optional>

namespace velk::cli {

namespace {

// Why `approval` does not cover a request for `account_id`, or nothing.
std::optional<Error> refusal(const Approval& approval, std::string_view account_id) {
  // An empty approved account covers nothing, not even a request whose account is empty too.
  if (approval.account_id.empty() || approval.account_id != account_id) {
    return Error::refused(
        fmt::format("The request is for account {}, not the account shown ({}); "
                    "nothing was sent.",
                    account_id.empty() ? "(none)" : account_id,
                    approval.account_id.empty() ? "none" : approval.account_id));
  }
  // A paper account passes without confirmation.
  if (!approval.paper && !approval.confirmed) {
    return Error::refused(
        fmt::format("Account {} is a live account and this was not confirmed; nothing was sent.",
                    approval.account_id));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> send_order(BrokerHandle& handle, const PreparedRequest& request,
                               const Approval& approval) {
  if (auto why = refusal(approval, request.account_id)) return std::move(*why);
  return handle.send_prepared(request);
}

Result<std::string> send_cancel(BrokerHandle& handle, std::string_view order_id,
                                const Approval& approval) {
  // A cancel brings no account of its own, so the approved one is used; this test then stops an
  // empty account or an unconfirmed live one.
  if (auto why = refusal(approval, approval.account_id)) return std::move(*why);
  return handle.cancel_order(approval.account_id, order_id);
}

}  // namespace velk::cli
