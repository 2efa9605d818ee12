#pragma once
// Today's orders: every row the order log wrote on the current UTC date, newest first, each read
// back from its stored JSON text. Blocking (file I/O); runs on the blocking pool.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model/records.h"

namespace corvex {

// Reads the log at order_log_path(). No file yet gives the empty list and creates nothing. Errors:
// "Could not determine DB path", "Failed to open orders DB: {}", "Query failed: {}". Rows whose
// JSON cannot be read as an Order are left out.
std::expected<std::vector<Order>, std::string> load_session_orders();
// The same for a log at `path`.
std::expected<std::vector<Order>, std::string> load_session_orders_at(const std::filesystem::path& path);

}  // namespace corvex
