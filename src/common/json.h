// JSON document type used across the program.
//
// An ordered object keeps its members in insertion order (the configuration file and every API
// answer rely on it), and numbers keep the integer/float distinction that the miner sent.
#pragma once

#include <nlohmann/json.hpp>

namespace tallyrig {

using Json = nlohmann::ordered_json;

}  // namespace tallyrig
