// The simulator's side of the push framing and a few wire helpers, kept apart from the
// server so tests can build the same frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::sim {

// One push message: {"accountId":...,"body":...,"type":...} in compact JSON.
std::string dx_envelope(std::string_view type, const nlohmann::json& account_id,
                        const nlohmann::json& body);

// Atmosphere framing with tracked message sizes: every payload as "<bytes>|<payload>|".
std::string dx_frame(const std::vector<std::string>& payloads);

// A fresh version-4 UUID in lower-case hyphenated form (36 characters).
std::string dx_uuid();

// `n` random bytes as lower-case hex.
std::string dx_random_hex(std::size_t n);

// The gzip member (RFC 1952) holding `data`.
std::string dx_gzip(std::string_view data);

// Milliseconds since the Unix epoch.
std::int64_t dx_now_ms();

}  // namespace velk::sim
