#pragma once
// Who owns a TCP socket on this machine: the user id the kernel's socket tables list for it.
#include <sys/types.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace corvex {

// The owner of the established TCP connection of this network namespace whose local end is
// `local` and whose remote end is `remote` (IPv4, or IPv6 with IPv4 addresses mapped into it);
// nothing when no such connection is listed as established. A socket that is closing or closed
// tells nothing about who held it: once its process let go of it, the kernel lists it under
// user 0 (as root's), and its bytes may still be waiting to be read at our end.
// It reads the kernel's tables: a blocking call, to be made off the runtime's threads.
std::optional<uid_t> established_tcp_owner(const boost::asio::ip::tcp::endpoint& local,
                                           const boost::asio::ip::tcp::endpoint& remote);

// The same, looked up in the text of one socket table (the format of /proc/net/tcp or
// /proc/net/tcp6). Lines that do not read are passed over.
std::optional<uid_t> established_tcp_owner_in(std::string_view table, const boost::asio::ip::tcp::endpoint& local,
                                              const boost::asio::ip::tcp::endpoint& remote);

}  // namespace corvex
