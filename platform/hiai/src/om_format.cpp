/*
 * Turns a model graph into a flat byte string and back, and gives the element sizes and counts for
 * tensor shapes. Writer appends fixed-width numbers in the host's byte order and puts a count
 * before each string, list or map; Reader takes them back in the same sequence. The bytes carry no
 * field names, so serialise and deserialise, like writeAttr and readAttr, must change together.
 * Reader remembers the first failure in its ok flag, which lets deserialise read on and judge the
 * result at the end.
 */
#include <cstring>

#include "hiai_om/om.h"

namespace hiai_om {
namespace {

class Writer {
 public:
  std::vector<uint8_t> out;
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void i64(int64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void str(const std::string& s) {
    u32(uint32_t(s.size()));
    raw(s.data(), s.size());
  }
  void raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  void tensor(const TensorData& t) {
    u32(uint32_t(t.shape.size()));
    for (int64_t d : t.shape) i64(d);
    i32(t.format);
    i32(t.dataType);
    u32(uint32_t(t.bytes.size()));
    raw(t.bytes.data(), t.bytes.size());
  }
  void descs(const std::map<std::string, TensorData>& m) {
    u32(uint32_t(m.size()));
    for (const auto& [k, v] : m) {
      str(k);
      tensor(v);
    }
  }
  void counts(const std::map<std::string, uint32_t>& m) {
    u32(uint32_t(m.size()));
    for (const auto& [k, v] : m) {
      str(k);
      u32(v);
    }
  }
};

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : p_(d), end_(d + n) {}
  bool ok = true;
  // Failure sticks: once ok is false, each later read fails too, copies nothing and does not
  // advance. The number readers start from 0, so they return 0 then.
  bool raw(void* dst, size_t n) {
    if (!ok || size_t(end_ - p_) < n) return ok = false;
    if (n) std::memcpy(dst, p_, n);
    p_ += n;
    return true;
  }
  uint32_t u32() {
    uint32_t v = 0;
    raw(&v, 4);
    return v;
  }
  int32_t i32() {
    int32_t v = 0;
    raw(&v, 4);
    return v;
  }
  int64_t i64() {
    int64_t v = 0;
    raw(&v, 8);
    return v;
  }
  float f32() {
    float v = 0;
    raw(&v, 4);
    return v;
  }
  // A count of items each at least `minBytes` long that the rest can hold.
  uint32_t count(size_t minBytes) {
    const uint32_t n = u32();
    // With 100 bytes left, a count of 1000 items of at least 8 bytes would need 8000, so ok is
    // cleared and 0 returned before the caller sizes a container.
    if (ok && size_t(n) * minBytes > size_t(end_ - p_)) ok = false;
    return ok ? n : 0;
  }
  std::string str() {
    const uint32_t n = count(1);
    std::string s(n, '\0');
    raw(s.data(), n);
    return s;
  }
  // The smallest tensor takes 16 bytes: rank, format, type and byte count of 4 each. The tensor
  // list in readAttr uses that as its minimum.
  TensorData tensor() {
    TensorData t;
    t.shape.resize(count(8));
    for (auto& d : t.shape) d = i64();
    t.format = i32();
    t.dataType = i32();
    t.bytes.resize(count(1));
    raw(t.bytes.data(), t.bytes.size());
    return t;
  }
  void descs(std::map<std::string, TensorData>& m) {
    const uint32_t n = count(4);
    for (uint32_t i = 0; i < n && ok; ++i) {
      std::string k = str();
      m[k] = tensor();
    }
  }
  void counts(std::map<std::string, uint32_t>& m) {
    const uint32_t n = count(8);
    for (uint32_t i = 0; i < n && ok; ++i) {
      std::string k = str();
      m[k] = u32();
    }
  }
  bool atEnd() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The kind goes first because it tells the reader which payload follows. A kind without a case,
// such as A_NONE, has no payload.
void writeAttr(Writer& w, const Attr& a) {
  w.i32(a.kind);
  switch (a.kind) {
    case A_STRING: w.str(a.s); break;
    case A_FLOAT: w.f32(a.f); break;
    case A_BOOL: w.u32(a.b ? 1 : 0); break;
    case A_INT: w.i64(a.i); break;
    case A_TENSOR: w.tensor(a.t); break;
    case A_LIST_FLOAT:
      w.u32(uint32_t(a.fl.size()));
      for (float f : a.fl) w.f32(f);
      break;
    case A_LIST_INT:
      w.u32(uint32_t(a.il.size()));
      for (int64_t v : a.il) w.i64(v);
      break;
    case A_LIST_TENSOR:
      w.u32(uint32_t(a.tl.size()));
      for (const auto& t : a.tl) w.tensor(t);
      break;
    default: break;
  }
}

// An unknown kind ends the read at once: its payload length is unknown, so nothing after it could
// be located.
bool readAttr(Reader& r, Attr& a) {
  a.kind = r.i32();
  switch (a.kind) {
    case A_NONE: break;
    case A_STRING: a.s = r.str(); break;
    case A_FLOAT: a.f = r.f32(); break;
    case A_BOOL: a.b = r.u32() != 0; break;
    case A_INT: a.i = r.i64(); break;
    case A_TENSOR: a.t = r.tensor(); break;
    case A_LIST_FLOAT:
      a.fl.resize(r.count(4));
      for (auto& f : a.fl) f = r.f32();
      break;
    case A_LIST_INT:
      a.il.resize(r.count(8));
      for (auto& v : a.il) v = r.i64();
      break;
    case A_LIST_TENSOR: {
      const uint32_t n = r.count(16);
      for (uint32_t i = 0; i < n && r.ok; ++i) a.tl.push_back(r.tensor());
      break;
    }
    default: return false;
  }
  return r.ok;
}

}  // namespace

std::vector<uint8_t> serialise(const Graph& g, uint32_t magic) {
  Writer w;
  w.u32(magic);
  w.str(g.modelName);
  w.str(g.modelVersion);
  w.str(g.graphName);
  w.u32(uint32_t(g.nodes.size()));
  for (const Node& n : g.nodes) {
    w.str(n.name);
    w.str(n.type);
    w.i32(n.version);
    w.u32(uint32_t(n.inputs.size()));
    for (const Input& in : n.inputs) {
      w.str(in.port);
      w.i32(in.src);
      w.i32(in.srcOut);
      w.str(in.srcName);
    }
    w.u32(uint32_t(n.attrs.size()));
    for (const auto& [k, a] : n.attrs) {
      w.str(k);
      writeAttr(w, a);
    }
    w.descs(n.inputDescs);
    w.descs(n.outputDescs);
    w.counts(n.dynamicInputs);
    w.counts(n.dynamicOutputs);
  }
  w.u32(uint32_t(g.inputs.size()));
  for (int32_t i : g.inputs) w.i32(i);
  w.u32(uint32_t(g.outputs.size()));
  for (int32_t i : g.outputs) w.i32(i);
  // w.out is a member, which a plain return would copy; the move hands over its storage.
  return std::move(w.out);
}

bool deserialise(const uint8_t* data, size_t size, uint32_t magic, Graph& g, std::string* error) {
  Reader r(data, size);
  if (data == nullptr || r.u32() != magic || !r.ok) {
    if (error) *error = "not a model of this kind";
    return false;
  }
  // From here on g is overwritten, even when the read fails later, so a caller may use it after a
  // true result only.
  g = Graph();
  g.modelName = r.str();
  g.modelVersion = r.str();
  g.graphName = r.str();
  // A node with nothing but empty fields still takes 36 bytes (nine 4-byte values), so 32 is a
  // lower bound that turns no valid model away.
  const uint32_t nodeCount = r.count(32);
  for (uint32_t i = 0; i < nodeCount && r.ok; ++i) {
    Node n;
    n.name = r.str();
    n.type = r.str();
    n.version = r.i32();
    const uint32_t inputs = r.count(16);
    for (uint32_t k = 0; k < inputs && r.ok; ++k) {
      Input in;
      in.port = r.str();
      in.src = r.i32();
      in.srcOut = r.i32();
      in.srcName = r.str();
      // The index is compared with the node count and not with i, so an input may name a node that
      // comes later in the list.
      if (in.src < 0 || uint32_t(in.src) >= nodeCount) r.ok = false;
      n.inputs.push_back(std::move(in));
    }
    const uint32_t attrs = r.count(8);
    for (uint32_t k = 0; k < attrs && r.ok; ++k) {
      std::string key = r.str();
      if (!readAttr(r, n.attrs[key])) r.ok = false;
    }
    r.descs(n.inputDescs);
    r.descs(n.outputDescs);
    r.counts(n.dynamicInputs);
    r.counts(n.dynamicOutputs);
    g.nodes.push_back(std::move(n));
  }
  for (auto* list : {&g.inputs, &g.outputs}) {
    list->resize(r.count(4));
    for (auto& v : *list) {
      v = r.i32();
      if (v < 0 || uint32_t(v) >= nodeCount) r.ok = false;
    }
  }
  // Bytes left over are refused like missing ones: the model must fill the buffer exactly.
  if (!r.ok || !r.atEnd()) {
    if (error) *error = "truncated or malformed model";
    return false;
  }
  return true;
}

// Bytes per element for a data type number; 0 marks a type without a known size.
size_t elementSize(int32_t dataType) {
  switch (dataType) {
    case 0: case 3: return 4;
    case 1: case 6: return 2;
    case 2: case 4: case 12: return 1;
    case 9: case 11: return 8;
    default: return 0;
  }
}

// Product of the dimensions: 1 for an empty shape, 0 with a zero dimension, -1 for a negative
// dimension or more than 2^40 elements. Dividing the limit first keeps the product from
// overflowing: for {2^21, 2^20}, 2^21 exceeds 2^40 / 2^20 = 2^20 and gives -1, while {2^20, 2^20}
// just passes.
int64_t elementCount(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0 || (d > 0 && n > (int64_t(1) << 40) / d)) return -1;
    n *= d;
  }
  return n;
}

}  // namespace hiai_om
