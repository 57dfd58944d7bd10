// Reading a "TFL3" model and building the interpreter of its first subgraph.
#include "tensorflow/lite/model.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "flatbuffers/flatbuffers.h"
#include "graph.h"
#include "orvia_platform/tflite_faults.h"
#include "tflite_subset_generated.h"

namespace tflite {

using orvia::tflite_faults::Step;

// Each check relies on those before it: the identifier is read only when 8 bytes are there (4 of
// root offset, 4 of identifier), and the version only after the verifier has passed. A refusal is
// reported and gives null.
std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(const char* buffer, size_t size,
                                                                  ErrorReporter* reporter) {
  if (!reporter) reporter = DefaultErrorReporter();
  if (!orvia::tflite_faults::pass(Step::kBuildModel)) {
    reporter->Report("The model allocation is null/empty");
    return nullptr;
  }
  if (!buffer || size < 8) {
    reporter->Report("The model allocation is null/empty");
    return nullptr;
  }
  // Every table and vector is aligned relative to the start, so the start
  // itself must be aligned for the reads to be.
  if (reinterpret_cast<uintptr_t>(buffer) % alignof(uint32_t) != 0) {
    reporter->Report("The model buffer is not 4-byte aligned");
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  if (!ModelBufferHasIdentifier(bytes)) {
    reporter->Report("Model provided has no \"TFL3\" file identifier");
    return nullptr;
  }
  // Outside bytes: every offset is checked before anything follows it.
  flatbuffers::Verifier verifier(bytes, size);
  if (!VerifyModelBuffer(verifier)) {
    reporter->Report("The model is not a valid Flatbuffer buffer");
    return nullptr;
  }
  const Model* model = ::tflite::GetModel(bytes);
  if (model->version() != 3) {
    reporter->Report("Model provided is schema version %u not equal to supported version 3.",
                     model->version());
    return nullptr;
  }
  // The bytes are not copied: model points into buffer, and so will constant tensors, so the
  // caller must keep the buffer alive and unchanged while the model or an interpreter built from
  // it is in use.
  return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(buffer, size, model, reporter));
}

InterpreterBuilder::InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver)
    : model_(model), op_resolver_(op_resolver) {}

TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter) {
  return (*this)(interpreter, 1);
}

namespace {

// A code the enum does not list comes out as kTfLiteNoType, which read_tensors refuses like every
// type but float32.
TfLiteType tensor_type(TensorType t) {
  switch (t) {
    case TensorType_FLOAT32: return kTfLiteFloat32;
    case TensorType_FLOAT16: return kTfLiteFloat16;
    case TensorType_INT32: return kTfLiteInt32;
    case TensorType_UINT8: return kTfLiteUInt8;
    case TensorType_INT64: return kTfLiteInt64;
    case TensorType_STRING: return kTfLiteString;
    case TensorType_BOOL: return kTfLiteBool;
    case TensorType_INT16: return kTfLiteInt16;
    case TensorType_COMPLEX64: return kTfLiteComplex64;
    case TensorType_INT8: return kTfLiteInt8;
  }
  return kTfLiteNoType;
}

// Checks each index here so that kernels can call tensor() without a range test. With 5 tensors,
// [0,4] passes and [5] fails; [0,-1] passes only with allow_optional. A missing vector counts as
// empty. On failure out keeps the entries read so far.
bool index_list(const flatbuffers::Vector<int32_t>* v, size_t tensors, bool allow_optional,
                std::vector<int>* out) {
  out->clear();
  if (!v) return true;
  for (int32_t i : *v) {
    if (i == -1 && allow_optional) {
      out->push_back(-1);
      continue;
    }
    if (i < 0 || static_cast<size_t>(i) >= tensors) return false;
    out->push_back(i);
  }
  return true;
}

// Each accessor gives null unless the operator carries that kind of options, so at most one branch
// runs and fields it leaves alone keep their defaults. Values are not range-checked: a stride of 0
// passes through, and the kernel's prepare has to refuse it, as conv2dPrepare does.
internal::OpParams decode_options(const Operator* op) {
  internal::OpParams p;
  if (const auto* o = op->builtin_options_as_Conv2DOptions()) {
    p.padding = static_cast<internal::Padding>(o->padding());
    p.stride_w = o->stride_w();
    p.stride_h = o->stride_h();
    p.dilation_w = o->dilation_w_factor();
    p.dilation_h = o->dilation_h_factor();
    p.activation = static_cast<internal::Activation>(o->fused_activation_function());
  } else if (const auto* o = op->builtin_options_as_DepthwiseConv2DOptions()) {
    p.padding = static_cast<internal::Padding>(o->padding());
    p.stride_w = o->stride_w();
    p.stride_h = o->stride_h();
    p.dilation_w = o->dilation_w_factor();
    p.dilation_h = o->dilation_h_factor();
    p.depth_multiplier = o->depth_multiplier();
    p.activation = static_cast<internal::Activation>(o->fused_activation_function());
  } else if (const auto* o = op->builtin_options_as_AddOptions()) {
    p.activation = static_cast<internal::Activation>(o->fused_activation_function());
  } else if (const auto* o = op->builtin_options_as_DepthToSpaceOptions()) {
    p.block_size = o->block_size();
  }
  return p;
}

// The tensors of the subgraph; constants point into the model's bytes.
bool read_tensors(const Model* model, const SubGraph* sg, internal::Graph* g, ErrorReporter* r) {
  const auto* tensors = sg->tensors();
  const auto* buffers = model->buffers();
  if (!tensors) return true;
  g->tensors.resize(tensors->size());
  for (size_t i = 0; i < tensors->size(); ++i) {
    const Tensor* t = tensors->Get(static_cast<flatbuffers::uoffset_t>(i));
    internal::TensorSlot& slot = g->tensors[i];
    slot.t.type = tensor_type(t->type());
    if (slot.t.type != kTfLiteFloat32) {
      r->Report("Tensor %zu has type %d; only float32 tensors are supported", i,
                static_cast<int>(t->type()));
      return false;
    }
    std::vector<int> dims;
    // Without a shape the tensor is a scalar: dims stays empty and element_count gives 1.
    if (t->shape()) dims.assign(t->shape()->begin(), t->shape()->end());
    const long long count = internal::element_count(dims);
    if (count < 0) {
      r->Report("Tensor %zu has an invalid shape", i);
      return false;
    }
    internal::set_dims(slot.t, dims);
    slot.name = t->name() ? t->name()->str() : std::string();
    slot.t.name = slot.name.c_str();
    const uint32_t b = t->buffer();
    if (!buffers || b >= buffers->size()) {
      r->Report("Tensor %zu refers to buffer %u of %u", i, b, buffers ? buffers->size() : 0u);
      return false;
    }
    const auto* data = buffers->Get(b)->data();
    // Buffer 0 is the empty one by the format's convention. It and buffers without data leave
    // constant false, so AllocateTensors provides the memory.
    if (b == 0 || !data || data->size() == 0) continue;  // working tensor
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    // Kernels size their reads by the shape alone, so the data must match it exactly: [1,2,2,3]
    // needs 12 floats, 48 bytes.
    if (data->size() != bytes) {
      r->Report("Tensor %zu: buffer of %u bytes for shape %s", i, data->size(),
                internal::shape_text(dims).c_str());
      return false;
    }
    slot.constant = true;
    slot.t.allocation_type = kTfLiteMmapRo;
    slot.t.bytes = bytes;
    // The verifier has checked that the buffer's offsets are aligned, and the
    // data of a buffer is 16-byte aligned within the file.
    if (reinterpret_cast<uintptr_t>(data->data()) % alignof(float) != 0) {
      r->Report("Tensor %zu: constant data is not aligned", i);
      return false;
    }
    slot.t.data.raw_const = reinterpret_cast<const char*>(data->data());
  }
  // A short string keeps its characters inside the object, so moving a slot would leave t.name
  // dangling. g->tensors must not grow after this.
  for (size_t i = 0; i < g->tensors.size(); ++i) g->tensors[i].t.name = g->tensors[i].name.c_str();
  return true;
}

// Appends nodes in file order, which is the order Invoke runs them in. Needs read_tensors to have
// run, since it checks indices and constant flags against g->tensors.
bool read_operators(const Model* model, const SubGraph* sg, const OpResolver& resolver,
                    internal::Graph* g, ErrorReporter* r) {
  const auto* codes = model->operator_codes();
  const auto* ops = sg->operators();
  if (!ops) return true;
  for (const Operator* op : *ops) {
    if (!codes || op->opcode_index() >= codes->size()) {
      r->Report("Operator refers to code %u of %u", op->opcode_index(), codes ? codes->size() : 0u);
      return false;
    }
    const OperatorCode* code = codes->Get(op->opcode_index());
    if (code->custom_code()) {
      r->Report("Didn't find custom op '%s'", code->custom_code()->c_str());
      return false;
    }
    // The code may sit in a byte-sized field, which ends at 127, or in a wider one; the larger
    // value is the real one. 3 and 0 give 3, 127 and 150 give 150.
    const int builtin = std::max(static_cast<int>(code->deprecated_builtin_code()),
                                 static_cast<int>(code->builtin_code()));
    const TfLiteRegistration* reg = resolver.FindOp(builtin, code->version());
    if (!reg) {
      r->Report("Didn't find op for builtin opcode %d version '%d'", builtin, code->version());
      return false;
    }
    internal::Node node;
    node.kernel = reg->kernel;
    node.params = decode_options(op);
    // An input may be -1 when left out, like the bias of CONV_2D, so a kernel must test optional
    // inputs before calling tensor(). Outputs must exist, which lets the loop below index with
    // them directly.
    if (!index_list(op->inputs(), g->tensors.size(), true, &node.inputs) ||
        !index_list(op->outputs(), g->tensors.size(), false, &node.outputs)) {
      r->Report("Operator %s refers to a tensor outside the subgraph", reg->kernel->name);
      return false;
    }
    // Constant data lies in the borrowed model buffer, so a node writing there would alter the
    // model or fault on read-only memory.
    for (int o : node.outputs) {
      if (g->tensors[static_cast<size_t>(o)].constant) {
        r->Report("Operator %s writes a constant tensor", reg->kernel->name);
        return false;
      }
    }
    g->nodes.push_back(std::move(node));
  }
  return true;
}

}  // namespace

TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter,
                                            int num_threads) {
  if (!interpreter) return kTfLiteError;
  // Cleared before the build can fail, so on error the caller holds null and not an earlier
  // interpreter.
  interpreter->reset();
  ErrorReporter* r = model_.error_reporter();
  if (!orvia::tflite_faults::pass(Step::kBuildInterpreter)) {
    r->Report("Failed to build the interpreter");
    return kTfLiteError;
  }
  const Model* model = model_.GetModel();
  if (!model->subgraphs() || model->subgraphs()->size() == 0) {
    r->Report("No subgraph in the model.");
    return kTfLiteError;
  }
  const SubGraph* sg = model->subgraphs()->Get(0);
  auto graph = std::make_unique<internal::Graph>();
  // read_tensors must come first, because the other three check indices against its table. The
  // first failure stops the chain, and the partly built graph is freed on return.
  if (!read_tensors(model, sg, graph.get(), r) ||
      !read_operators(model, sg, op_resolver_, graph.get(), r) ||
      !index_list(sg->inputs(), graph->tensors.size(), false, &graph->inputs) ||
      !index_list(sg->outputs(), graph->tensors.size(), false, &graph->outputs)) {
    return kTfLiteError;
  }
  interpreter->reset(new Interpreter(std::move(graph), r));
  (*interpreter)->SetNumThreads(num_threads);
  return kTfLiteOk;
}

}  // namespace tflite
