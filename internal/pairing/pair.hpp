// The pairing function's contract, shared by its callers.
#pragma once

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <system_error>

namespace pairing {

// The four ways a pairing fails. Pair returns exactly one of them, unwrapped.
enum Err { ErrWrongCode = 1, ErrUnreachable, ErrTimeout, ErrProtocol };
const std::error_category& ErrCategory() noexcept;  // message(): "wrong-code", ...
inline std::error_code make_error_code(Err e) noexcept { return {e, ErrCategory()}; }

struct PairResult {
  std::string PeerName;  // the device's name; may be empty
};

// (host, port, six-digit code) -> the device's name or one of the kinds above.
// Cancelling the awaiting coroutine ends the pairing.
using PairFunc = std::function<boost::asio::awaitable<common::Result<PairResult>>(
    std::string host, int port, std::string code)>;

}  // namespace pairing

template <>
struct std::is_error_code_enum<pairing::Err> : std::true_type {};
