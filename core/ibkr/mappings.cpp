/*
 * Turns TWS records into the trading records and back: order statuses, types and times in force
 * become the shared names, and TWS orders, accounts and positions become Order, Account and
 * Position. A stock symbol becomes a StockContract, and that becomes a TWS contract. Orders are
 * keyed by an OrderKey, and order_chain_id and parse_order_chain_id turn that key into text and
 * back, so a chain id shown to the trader can later name the order to cancel.
 */
#include "core/ibkr/mappings.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>

#include "core/text/utf8.h"
#include "tws/wire.h"

namespace corvex::ibkr {

namespace {

// Upper-cases by the Unicode case mapping of each character (one character to one), so a status
// TWS might someday send outside ASCII is still shown consistently.
std::string upper_case(std::string_view s) {
  // Built once on first use. If the locale cannot be made, it is null and only ASCII letters are
  // upper-cased.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are mapped directly and never need the locale.
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = text::utf8_sequence_length(s, i);
    if (len == 0 || !utf8) {  // not UTF-8 (or no table to map with): left as it is
      out.push_back(s[i++]);
      continue;
    }
    // The lead byte keeps 5, 4 or 3 payload bits for 2-, 3- or 4-byte sequences. For example, "é"
    // (C3 A9) gives (0x03<<6)|0x29 = 0xE9, which maps to 0xC9 and is re-encoded as "É".
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    tws::append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)));
    i += len;
  }
  return out;
}

// Codes with no name here pass through unchanged, so "TRAIL" stays "TRAIL".
std::string order_type_name(std::string_view type) {
  if (type == "MKT") return "MARKET";
  if (type == "LMT") return "LIMIT";
  if (type == "STP") return "STOP";
  if (type == "STP LMT") return "STOP_LIMIT";
  return std::string(type);
}

std::string time_in_force_name(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
  return "DAY";  // DAY and everything the trading records have no word for
}

}  // namespace

// Statuses with no mapping are only upper-cased, so "PendingCancel" becomes "PENDINGCANCEL".
std::string map_ibkr_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  return upper_case(status);
}

// A nonzero order id keys the order by client and order id, and the perm id is dropped. With order
// id 0, only the perm id is kept and the client id is set to 0.
OrderKey order_key(std::int32_t order_id, std::int64_t client_id, std::int64_t perm_id) {
  if (order_id != 0) return OrderKey{client_id, order_id, 0};
  return OrderKey{0, 0, perm_id};
}

// Client 7, order 5 gives "7:5". Order id 0 with perm id 123 gives "perm:123".
std::string order_chain_id(const OrderKey& key) {
  if (key.order_id == 0) return "perm:" + std::to_string(key.perm_id);
  return std::to_string(key.client_id) + ":" + std::to_string(key.order_id);
}

// The inverse of order_chain_id. Only plain digits are accepted, with no sign or spaces. Zero
// order ids and perm ids are refused, but client 0 is accepted.
std::optional<OrderKey> parse_order_chain_id(std::string_view text) {
  auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    // At most 18 digits, so v cannot overflow int64 (18 nines is below 9.22e18). A longer value
    // such as "19:5" with 19 digits is refused.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  if (text.starts_with("perm:")) {
    auto perm = number(text.substr(5));
    if (!perm || *perm == 0) return std::nullopt;
    return OrderKey{0, 0, *perm};
  }
  // Only the first colon splits, so in "7:5:3" the id part "5:3" fails the digit check.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto client = number(text.substr(0, colon));
  auto id = number(text.substr(colon + 1));
  if (!client || !id || *client > std::numeric_limits<std::int32_t>::max() || *id == 0 ||
      *id > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return OrderKey{*client, static_cast<std::int32_t>(*id), 0};
}

Order map_ibkr_order(const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status) {
  Order o;
  o.account = open.order.account;
  o.orderId = std::to_string(open.order_id);
  const OrderKey key = order_key(open);
  o.orderChainId = order_chain_id(key);
  o.instrument = open.contract.symbol;
  o.type = order_type_name(open.order.order_type);
  // Any action other than "BUY" is shown as "SELL".
  o.side = open.order.action == "BUY" ? "BUY" : "SELL";
  o.tif = time_in_force_name(open.order.tif);
  o.timeInForce = o.tif;
  // The status record, when present, takes precedence over the status carried on the open order.
  o.status = map_ibkr_order_status(status ? status->status : open.status);
  o.quantity = open.order.total_quantity;
  o.limitPrice = open.order.lmt_price;
  if (status) {
    o.filledQuantity = status->filled;
    o.remainingQuantity = status->remaining;
    // A zero average fill price leaves averagePrice unset rather than showing 0.
    if (status->avg_fill_price > 0) o.averagePrice = status->avg_fill_price;
  }
  return o;
}

Account map_ibkr_account(std::string_view account_id) {
  Account a;
  a.id = std::string(account_id);
  a.accountCode = a.id;
  // Accounts starting with "DU" count as paper accounts, and the currency is always USD.
  a.paperMoney = account_id.starts_with("DU");
  a.currency = "USD";
  return a;
}

Position map_ibkr_position(const tws::PositionData& row) {
  Position p;
  const std::string con_id = std::to_string(row.contract.con_id);
  p.quantity = row.position;
  // Cost uses the absolute size, so a short position of -100 at 2.5 costs 250.
  p.cost = std::abs(row.position) * row.avg_cost;
  p.costBasis = row.avg_cost;
  // The uid joins account and contract id, for example "DU1-42", so the same symbol in two
  // accounts stays distinct.
  p.uid = row.account + "-" + con_id;
  p.accountId = row.account;
  p.symbol = row.contract.symbol;
  p.positionKey = PositionKey{con_id, row.contract.symbol};
  return p;
}

StockContract ibkr_stock_contract(std::string_view symbol) {
  StockContract c;
  c.symbol = std::string(symbol);
  return c;
}

tws::Contract to_tws_contract(const StockContract& contract) {
  tws::Contract c;
  c.symbol = contract.symbol;
  // Always a stock. Absent optional fields are sent as empty strings.
  c.sec_type = "STK";
  c.exchange = contract.exchange;
  c.currency = contract.currency;
  c.primary_exchange = contract.primary_exchange.value_or("");
  c.trading_class = contract.trading_class.value_or("");
  return c;
}

std::string security_type_name(std::string_view sec_type) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"}, {"FOP", "FuturesOption"},
      {"CASH", "ForexPair"}, {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"}, {"CMDTY", "Commodity"},
      {"NEWS", "News"},      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"}};
  for (const auto& [type, name] : kNames)
    if (type == sec_type) return std::string(name);
  // Unlisted types keep their code, so "XYZ" becomes Other("XYZ").
  return "Other(\"" + std::string(sec_type) + "\")";
}

}  // namespace corvex::ibkr
