// Structure-aware mutation of engine model files for libFuzzer's custom
// mutator hook. Byte mutations of a FlatBuffers model mostly break its
// offsets, so the loader's verification refuses them and the executions
// never see a well-formed model with one hostile field. This mutator reads
// the model through the schema into JSON text (every scalar written out,
// defaults included), sets one or a few of the fields that size or index
// things (dimensions, strides, pads, dilations, kernels, groups, axes,
// counts, tensor indexes, zero points, scales and clamp bounds of the
// quantisation records, data-type codes, region sizes and strides) to a
// hostile value, or changes the length of such a list, and builds the
// binary again from the text. The result is a model that verifies, so the
// checks after verification are what stand between it and the kernels.
#pragma once

#include <flatbuffers/idl.h>
#include <flatbuffers/util.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hnq_model/model_graph_generated.h"
#include "hnq_model/model_graph_object_api.h"
#include "hnq_model/verify.h"

namespace hnq_fuzz {

class EngineModelMutator {
 public:
  // `root_schema`: the model schema's root file (its includes beside it).
  explicit EngineModelMutator(const char* root_schema) {
    flatbuffers::IDLOptions opts;
    opts.strict_json = true;
    opts.output_default_scalars_in_json = true;
    opts.allow_non_utf8 = true;
    opts.indent_step = -1;
    parser_ = std::make_unique<flatbuffers::Parser>(opts);
    std::string schema;
    const std::string root(root_schema);
    const std::string dir = root.substr(0, root.find_last_of('/') + 1);
    const char* includes[] = {dir.c_str(), nullptr};
    ok_ = flatbuffers::LoadFile(root_schema, false, &schema) &&
          parser_->Parse(schema.c_str(), includes, root_schema);
  }

  bool ok() const { return ok_; }

  // Mutates the model in `data` (`size` bytes, room for `max_size`) in place;
  // returns the new size, or 0 when the bytes are no model it can read or no
  // mutation fitted (the caller then falls back to byte mutation).
  size_t mutate(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
    if (!ok_ || size < 8) return 0;
    // The text generator trusts its input: only verified models are read.
    std::vector<uint8_t> aligned(data, data + size);
    if (!parser_->root_struct_def_ || !hnq::verifyModelGraph(aligned.data(), aligned.size())) return 0;
    // The text generator asserts on what the verifier lets pass (a union's
    // value without its type): it reads the model as the object form packs
    // it again, which leaves such values out.
    std::unique_ptr<hnq::ModelGraphObject> object(hnq::GetModelGraph(aligned.data())->UnPack());
    flatbuffers::FlatBufferBuilder canonical;
    canonical.Finish(hnq::ModelGraph::Pack(canonical, object.get()));
    std::string text;
    if (!flatbuffers::GenerateText(*parser_, canonical.GetBufferPointer(), &text)) return 0;
    std::mt19937 rng(seed);
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string edited = text;
      const int edits = 1 + int(rng() % 3);
      bool any = false;
      for (int e = 0; e < edits; ++e) any = edit(edited, rng) || any;
      if (!any) return 0;
      parser_->builder_.Clear();
      if (!parser_->Parse(edited.c_str())) continue;
      const size_t n = parser_->builder_.GetSize();
      if (n == 0 || n > max_size) continue;
      std::memcpy(data, parser_->builder_.GetBufferPointer(), n);
      return n;
    }
    return 0;
  }

 private:
  struct Field {
    size_t begin, end;  // the value's text: a number, or a list "[...]"
    bool list;
    bool real;          // written with a point or as nan/inf
  };

  // Field names that size or index something. Fields named x<offset> have no
  // known role, so they are all taken.
  static bool sizingName(const std::string& key) {
    if (key.size() >= 2 && key[0] == 'x' && std::isdigit(static_cast<unsigned char>(key[1]))) return true;
    static const char* const kParts[] = {
        "dim",    "pad",    "stride", "dilat",  "kernel", "group", "count", "axis",  "axes",
        "zero",   "index",  "size",   "offset", "origin", "shape", "begin", "end",   "perm",
        "scale",  "min",    "max",    "nbits",  "clamp",  "channel", "num", "split", "block",
        "multiplier", "batch", "width", "height", "depth", "len", "slice", "start", "step",
        "repeat", "type",   "code",   "alpha",  "order",  "mode",  "outputs", "inputs", "top",
        "bottom", "left",   "right",  "crop",   "tile",   "unit",  "area", "int",   "epsilon"};
    std::string lower(key);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* part : kParts)
      if (lower.find(part) != std::string::npos) return true;
    return false;
  }

  static bool numberStart(const std::string& t, size_t i) {
    if (i >= t.size()) return false;
    const char c = t[i];
    return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || t.compare(i, 3, "nan") == 0 ||
           t.compare(i, 3, "inf") == 0;
  }

  static size_t numberEnd(const std::string& t, size_t i) {
    while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ' ') ++i;
    return i;
  }

  // Every numeric field and numeric list whose key names a sizing role.
  static std::vector<Field> fields(const std::string& t) {
    std::vector<Field> out;
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] != '"') {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
      if (j >= t.size()) break;
      const std::string key = t.substr(i + 1, j - i - 1);
      size_t v = j + 1;
      while (v < t.size() && t[v] == ' ') ++v;
      if (v >= t.size() || t[v] != ':') {  // a string value
        i = j + 1;
        continue;
      }
      ++v;
      while (v < t.size() && t[v] == ' ') ++v;
      if (!sizingName(key)) {
        i = v;
        continue;
      }
      if (numberStart(t, v)) {
        const size_t e = numberEnd(t, v);
        const std::string s = t.substr(v, e - v);
        out.push_back({v, e, false, s.find_first_of(".ne") != std::string::npos});
        i = e;
      } else if (t[v] == '[') {
        size_t w = v + 1;
        while (w < t.size() && t[w] == ' ') ++w;
        if (w < t.size() && (t[w] == ']' || numberStart(t, w))) {
          const size_t e = t.find(']', w);
          if (e == std::string::npos) break;
          const std::string s = t.substr(v, e + 1 - v);
          out.push_back({v, e + 1, true, s.find('.') != std::string::npos || s.find("nan") != std::string::npos});
          i = e + 1;
        } else {
          i = v;
        }
      } else {
        i = v;
      }
    }
    return out;
  }

  static std::string hostileInt(std::mt19937& rng, long long old) {
    static const long long kValues[] = {0,      -1,     1,          2,          3,          -2,
                                        4,      7,      8,          16,         255,        256,
                                        -128,   127,    128,        -129,       65535,      65536,
                                        46341,  1 << 20, INT_MAX,   INT_MIN,    INT_MAX - 1, INT_MIN + 1,
                                        0x40000000, 0x3fffffff, 0x8000001, -0x40000000, 100000, 1000};
    switch (rng() % 6) {
      case 0: return std::to_string((long long)((unsigned long long)old + 1));
      case 1: return std::to_string((long long)((unsigned long long)old - 1));
      case 2: return std::to_string((long long)(0 - (unsigned long long)old));
      default: return std::to_string(kValues[rng() % (sizeof(kValues) / sizeof(kValues[0]))]);
    }
  }

  static std::string hostileReal(std::mt19937& rng) {
    static const char* const kValues[] = {"nan", "inf", "-inf", "0.0", "-0.0", "1e-45", "3e38", "-3e38",
                                          "-1.0", "255.5", "1e10", "-1e10", "128.0", "-129.0", "0.5", "2.0"};
    return kValues[rng() % (sizeof(kValues) / sizeof(kValues[0]))];
  }

  static std::string hostile(std::mt19937& rng, bool real, const std::string& old) {
    if (real) return hostileReal(rng);
    return hostileInt(rng, std::strtoll(old.c_str(), nullptr, 10));
  }

  // One edit of one sizing field; false when the model has none.
  static bool edit(std::string& t, std::mt19937& rng) {
    const std::vector<Field> all = fields(t);
    if (all.empty()) return false;
    const Field& f = all[rng() % all.size()];
    if (!f.list) {
      t.replace(f.begin, f.end - f.begin, hostile(rng, f.real, t.substr(f.begin, f.end - f.begin)));
      return true;
    }
    // The list's elements.
    std::vector<std::string> items;
    const std::string body = t.substr(f.begin + 1, f.end - f.begin - 2);
    size_t p = 0;
    while (p < body.size()) {
      while (p < body.size() && (body[p] == ' ' || body[p] == ',')) ++p;
      if (p >= body.size()) break;
      size_t q = p;
      while (q < body.size() && body[q] != ',' && body[q] != ' ') ++q;
      items.push_back(body.substr(p, q - p));
      p = q;
    }
    switch (rng() % 8) {
      case 0:  // one element more
        items.insert(items.begin() + long(rng() % (items.size() + 1)), hostile(rng, f.real, "1"));
        break;
      case 1:  // one element less
        if (!items.empty()) items.erase(items.begin() + long(rng() % items.size()));
        break;
      case 2:  // empty
        items.clear();
        break;
      case 3:  // past the engine's rank
        if (items.size() <= 16) items.resize(5 + rng() % 6, f.real ? "1.0" : "1");
        break;
      default:  // one element hostile
        if (items.empty()) {
          items.push_back(hostile(rng, f.real, "0"));
        } else {
          std::string& item = items[rng() % items.size()];
          item = hostile(rng, f.real, item);
        }
        break;
    }
    std::string list = "[";
    for (size_t k = 0; k < items.size(); ++k) list += (k ? "," : "") + items[k];
    list += "]";
    t.replace(f.begin, f.end - f.begin, list);
    return true;
  }

  std::unique_ptr<flatbuffers::Parser> parser_;
  bool ok_ = false;
};

}  // namespace hnq_fuzz
