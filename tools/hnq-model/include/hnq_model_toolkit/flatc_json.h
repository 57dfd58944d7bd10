// Engine-format models to and from flatc's JSON text, through the schema
// compiler itself (`flatc --binary` and `flatc --json`), so that the bytes are
// those the reference tool writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hnq::toolkit {

// Builds the model described by a JSON file. On failure returns false and sets
// error to flatc's complaint.
bool modelFromJsonFile(const std::string& jsonPath, std::vector<uint8_t>* bytes,
                       std::string* error);

// The same for JSON text held in memory.
bool modelFromJson(const std::string& json, std::vector<uint8_t>* bytes, std::string* error);

// Dumps a model as strict JSON (fields in declaration order, defaults left out).
// The bytes are verified first; an invalid buffer is refused.
bool modelToJson(const std::vector<uint8_t>& bytes, std::string* json, std::string* error);

}  // namespace hnq::toolkit
