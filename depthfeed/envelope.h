#pragma once

// The market-data server's message: one MessagePack map per message holding the sequence number
// ("seq"), the payload variant ("type") and the variant's fields side by side.
//
// Decoding takes two passes. `decode_l2_envelope` reads the map in wire order, takes "seq" and keeps
// every other entry as a validated view of its bytes; `read_l2_envelope` then resolves "type" and reads
// the variant's fields from the kept entries. Every failure is one error text; nothing is thrown.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "depthfeed/msgpack_reader.h"

namespace corvex {

// One book level of a snapshot, as the server writes it (a map, or an array of 4 or 5 elements).
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct DepthMessage {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  friend bool operator==(const DepthMessage&, const DepthMessage&) = default;
};

struct TradeMessage {
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  friend bool operator==(const TradeMessage&, const TradeMessage&) = default;
};

struct RtVolumeMessage {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;

  friend bool operator==(const RtVolumeMessage&, const RtVolumeMessage&) = default;
};

struct ContractInfoMessage {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;

  friend bool operator==(const ContractInfoMessage&, const ContractInfoMessage&) = default;
};

struct SnapshotMessage {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  // The entry count of a side that holds more entries than a side has positions: such a list is
  // not read at all (its entries would cost memory and time many times the book they could
  // make), and the snapshot is refused. 0 when both lists were read.
  std::uint32_t oversized = 0;
  // Entries the screen took out before the snapshot went on: a snapshot that sent entries and
  // kept none holds none of the server's book.
  std::uint32_t refused = 0;

  friend bool operator==(const SnapshotMessage&, const SnapshotMessage&) = default;
};

struct DepthStatusMessage {
  std::string symbol;
  std::string message;

  friend bool operator==(const DepthStatusMessage&, const DepthStatusMessage&) = default;
};

struct LuldMessage {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;

  friend bool operator==(const LuldMessage&, const LuldMessage&) = default;
};

// The variant index is the wire's tag index: depth, trade, rt_volume, contract_info, snapshot,
// depth_status, luld.
using L2Payload = std::variant<DepthMessage, TradeMessage, RtVolumeMessage, ContractInfoMessage,
                               SnapshotMessage, DepthStatusMessage, LuldMessage>;

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Payload payload;
};

// One entry of the message map other than "seq": key and value as read, in wire order.
struct MsgEntry {
  MsgValue key;
  MsgValue value;
};

// Decodes one message from the start of `bytes`; bytes after the message are not looked at.
std::expected<L2Envelope, std::string> decode_l2_envelope(std::span<const std::uint8_t> bytes);

// The number of a message that decode_l2_envelope refuses (an unknown kind, a field it cannot
// read): nothing when the map or its "seq" cannot be read either.
std::optional<std::uint64_t> l2_envelope_seq(std::span<const std::uint8_t> bytes);

// Resolves "type" among the entries and reads the selected variant's fields from the others.
std::expected<L2Payload, std::string> read_l2_envelope(std::span<const MsgEntry> entries);

// Reads a list of snapshot entries (the value of "bids" or "asks").
std::expected<std::vector<SnapshotEntry>, std::string> read_snapshot_entries(const MsgValue& value);

}  // namespace corvex
