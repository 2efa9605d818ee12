/*
 * Reads a JSON string array through the shared string-list reader.
 */
#include "core/dxtrade/locate_wire.h"

namespace corvex::dxtrade {

json::ReadResult<std::vector<std::string>> read_text_list(const nlohmann::json& v) {
  return json::read_string_list(v);
}

}  // namespace corvex::dxtrade
