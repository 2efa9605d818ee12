#pragma once
// What the TWS client reports when something fails: an error TWS sent (ERR_MSG, with its code) or
// one the client found itself (code 0).
#include <cstdint>
#include <string>

namespace corvex::tws {

struct TwsError {
  int code = 0;              // TWS's error code; 0 for a failure the client found itself
  std::string message;       // TWS's text, or the client's description
  std::int64_t id = -1;      // the request or order id TWS named; -1 when none
  std::string advanced_json; // TWS's advanced order-reject JSON, when it sent one
  // The connection ended after the client's API start went out and before TWS answered it: how
  // TWS refuses some clients a client id that is in use, without its error 326.
  bool closed_after_api_start = false;

  static TwsError client(std::string text) { return TwsError{0, std::move(text), -1, {}, false}; }

  // "TWS error 201: Order rejected - reason: …" for TWS's errors, the bare message for the client's
  // own. The code stays in the text: callers (and users) recognise conditions such as 326 by it.
  std::string text() const;

  // True when the request it names goes on: warnings, advisories, confirmations and farm notices.
  // Everything else means TWS dropped the request (or the order), so its stream ends.
  bool is_notice() const;

  // TWS's refusal of the client id: its error 326, or the connection closed after the API start
  // and before TWS answered it. By the code and the flag, never by the text: a text (an address
  // with "326" in its port, a message TWS relays) can carry anything.
  bool refuses_client_id() const { return code == 326 || closed_after_api_start; }

  bool operator==(const TwsError&) const = default;
};

// The same rule for a bare code.
bool is_notice_code(int code);

}  // namespace corvex::tws
