// A device connection as the relay pump sees it: a byte stream with read,
// write and close. A plain TCP connection and the TLS-upgrading connection
// both have this face.
#pragma once

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace relay {

class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // Reads at least one byte into `buf`, or fails (end of stream included).
  virtual boost::asio::awaitable<common::Result<std::size_t>> ReadSome(
      boost::asio::mutable_buffer buf) = 0;
  // Writes all of `buf`.
  virtual boost::asio::awaitable<common::Error> WriteAll(boost::asio::const_buffer buf) = 0;
  // Closes the connection; a read or write in progress ends with an error.
  virtual void Close() = 0;
};

// Wraps an established device connection (the TLS-upgrade wrapper).
using WrapFunc =
    std::function<std::shared_ptr<DeviceStream>(boost::asio::ip::tcp::socket device)>;

}  // namespace relay
