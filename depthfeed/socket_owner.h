#pragma once
// Who owns a TCP socket on this machine: the user id the kernel's socket tables list for it.
#include <sys/types.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace corvex {

// The owner of the TCP socket of this network namespace whose local end is `local` and whose
// remote end is `remote` (IPv4, or IPv6 with IPv4 addresses mapped into it); nothing when no
// such socket is listed.
std::optional<uid_t> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                      const boost::asio::ip::tcp::endpoint& remote);

// The same, looked up in the text of one socket table (the format of /proc/net/tcp or
// /proc/net/tcp6). Lines that do not read are passed over.
std::optional<uid_t> tcp_socket_owner_in(std::string_view table, const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remote);

}  // namespace corvex
