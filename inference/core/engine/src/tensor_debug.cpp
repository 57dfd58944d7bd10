// Print and compare: debugging aids, logged under the engine's tag.
#include <android/log.h>
#include <stdarg.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"
#include "hnq_core/utils.h"

namespace hnq {

namespace {

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf.
void logInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(ANDROID_LOG_INFO, kEngineLogTag, fmt, ap);
  va_end(ap);
}

// Element i of a host tensor as a double, by the given type.
bool readElement(const uint8_t* p, ElementType t, int i, double* out) {
  if (t.code == 2) {
    // Floats of other widths are refused. On a false return out keeps its old value, so callers
    // initialise it first.
    if (t.bits != 32) return false;
    float f;
    // memcpy reads the value without requiring p to be aligned for its type.
    std::memcpy(&f, p + size_t(i) * 4, 4);
    *out = f;
    return true;
  }
  if (t.code == 0 || t.code == 1) {
    const bool s = t.code == 0;
    switch (t.bits) {
      case 8: *out = s ? double(reinterpret_cast<const int8_t*>(p)[i]) : double(p[i]); return true;
      case 16: {
        if (s) { int16_t v; std::memcpy(&v, p + size_t(i) * 2, 2); *out = v; }
        else { uint16_t v; std::memcpy(&v, p + size_t(i) * 2, 2); *out = v; }
        return true;
      }
      case 32: {
        if (s) { int32_t v; std::memcpy(&v, p + size_t(i) * 4, 4); *out = v; }
        else { uint32_t v; std::memcpy(&v, p + size_t(i) * 4, 4); *out = v; }
        return true;
      }
      case 64: {
        // A double holds integers exactly up to 2^53, so larger 64-bit values are rounded here.
        if (s) { int64_t v; std::memcpy(&v, p + size_t(i) * 8, 8); *out = double(v); }
        else { uint64_t v; std::memcpy(&v, p + size_t(i) * 8, 8); *out = double(v); }
        return true;
      }
      default: return false;
    }
  }
  return false;
}

// A host tensor in a dense, non-packed layout with the same contents, or the
// tensor itself; `owned` keeps a copy alive.
const Tensor* toComparableHostTensor(const Tensor* t, std::unique_ptr<Tensor>* owned) {
  const TensorDescription* d = getTensorDescription(t);
  const int forward = d->backend != nullptr ? d->backend->forwardType() : 0;
  // A plain layout on forward type 0 can be read in place. On another backend the data is first
  // brought to the host in the same dimension order, and owned frees that copy.
  if (d->format != DataFormat_NC4HW4) {
    if (forward == 0) return t;
    owned->reset(Tensor::createHostTensorFromDevice(t, true));
    return owned->get();
  }
  owned->reset(Tensor::createHost(t->shape(), t->type, nullptr, DIMENSION_NCHW));
  Tensor* h = owned->get();
  if (forward != 0) {
    // Mapping as NCHW lets the backend unpack the channel groups. The const_cast is needed because
    // map and unmap are not const, but a read mapping writes nothing back to the tensor.
    void* block = const_cast<Tensor*>(t)->map(MAP_TENSOR_READ, DIMENSION_NCHW);
    // The size comes from the NCHW tensor, so the channel padding of the packed layout is not
    // counted.
    if (block != nullptr && h->host != nullptr) std::memcpy(h->host, block, size_t(h->byteSize()));
    const_cast<Tensor*>(t)->unmap(MAP_TENSOR_READ, DIMENSION_NCHW, block);
    return h;
  }
  // A packed tensor on forward type 0 still has to be unpacked, and a short-lived backend does
  // that copy. If the factory, runtime or backend is unavailable the result is null, which
  // compareTensors treats as a mismatch.
  const RuntimeFactory* factory = findRuntimeFactory(0);
  if (factory == nullptr) return nullptr;
  RuntimeRequest request;
  request.forwardType = 0;
  request.threadCount = 4;
  std::unique_ptr<Runtime> runtime(factory->onCreate(request));
  if (!runtime) return nullptr;
  // Declared after runtime so that it is destroyed first, before the runtime that created it.
  std::unique_ptr<Backend> backend(runtime->onCreateBackend(nullptr));
  if (!backend) return nullptr;
  backend->onCopyBuffer(t, h);
  return h;
}

}  // namespace

// Collects the whole shape in one string so that it reaches the log as a single entry. A tensor
// with no dimensions is shown as a scalar.
void Tensor::printShape() const {
  std::string line = "\t**Tensor shape**: ";
  if (dimensionCount == 0) line += "\t*Scalar*";
  char buf[32];
  for (int i = 0; i < dimensionCount; ++i) {
    std::snprintf(buf, sizeof(buf), "%d, ", dims[i].extent);
    line += buf;
  }
  line += "\n";
  logInfo("%s", line.c_str());
}

// Prints host data directly, or through a temporary host copy when the tensor has just a device
// handle. With neither, or if the copy got no storage, the header and extents are still logged.
void Tensor::print() const {
  std::string text;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "====== Tensor %p ======", static_cast<const void*>(this));
  text += buf;
  text += "\nDimension: ";
  for (int i = 0; i < dimensionCount; ++i) {
    std::snprintf(buf, sizeof(buf), "%d, ", dims[i].extent);
    text += buf;
  }
  // Declared at this level because source may point into it until printing ends.
  std::unique_ptr<Tensor> copy;
  const Tensor* source = this;
  if (host == nullptr) {
    if (device != 0) {
      copy.reset(createHostTensorFromDevice(this, true));
      source = copy.get();
    } else {
      source = nullptr;
    }
  }
  text += "\nData: ";
  if (source != nullptr && source->host != nullptr) {
    const ElementType t = source->type;
    const bool isFloat32 = t.code == 2 && t.bits == 32;
    const bool isInt = (t.code == 0 && (t.bits == 32 || t.bits == 16 || t.bits == 8)) ||
                       (t.code == 1 && t.bits == 8);
    if (!isFloat32 && !isInt) {
      text += t.code == 2 ? "\nunsupported data type\n" : "\nunsupported data type";
    } else {
      // Appends one element by its flat index, so the loops below differ only in how they compute
      // that index. The 64-byte buffer is enough for the largest float, which %f writes with 39
      // digits before the point.
      auto element = [&](int index) {
        double v = 0;
        readElement(source->host, t, index, &v);
        if (isFloat32) std::snprintf(buf, sizeof(buf), "%f, ", v);
        else std::snprintf(buf, sizeof(buf), "%d, ", int(v));
        text += buf;
      };
      const DataFormat f = getTensorDescription(source)->format;
      if (source->dimensionCount != 4) {
        // Shapes without four dimensions are listed flat in storage order. The count comes from
        // byteSize, so the padding of a packed layout is printed too.
        const int count = source->byteSize() / t.bytes();
        for (int i = 0; i < count; ++i) element(i);
        text += "\n";
      } else {
        const int B = source->dims[0].extent;
        if (f == DataFormat_NHWC) {
          const int H = source->dims[1].extent, W = source->dims[2].extent, C = source->dims[3].extent;
          for (int b = 0; b < B; ++b) {
            std::snprintf(buf, sizeof(buf), "batch %d:\n", b);
            text += buf;
            for (int y = 0; y < H; ++y) {
              for (int x = 0; x < W; ++x) {
                // Channels vary fastest. With H = 2, W = 3 and C = 4, the last element of batch 0
                // is ((0 + 1) * 3 + 2) * 4 + 3 = 23.
                for (int c = 0; c < C; ++c) element(((b * H + y) * W + x) * C + c);
                text += "\n";
              }
              text += "--------------\n";
            }
          }
        } else {
          const int C = source->dims[1].extent, H = source->dims[2].extent, W = source->dims[3].extent;
          // Batches in NC4HW4 are spaced by the padded channel count, while the loops visit just
          // the C real channels.
          const int C4 = (C + 3) / 4 * 4;
          for (int b = 0; b < B; ++b) {
            std::snprintf(buf, sizeof(buf), "batch %d:\n", b);
            text += buf;
            for (int c = 0; c < C; ++c) {
              for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                  if (f == DataFormat_NC4HW4) {
                    // Selects the batch, the group of four channels, the pixel, then the lane
                    // inside it. With C = 6 and H = W = 2, channel 5 at y = 1, x = 0 of batch 0 is
                    // 16 + 8 + 0 + 1 = 25.
                    element(b * (H * W * C4) + (c / 4) * H * W * 4 + y * W * 4 + x * 4 + c % 4);
                  } else {
                    element(((b * C + c) * H + y) * W + x);
                  }
                }
                text += "\n";
              }
              text += "--------------\n";
            }
          }
        }
      }
    }
  }
  logInfo("%s", text.c_str());
}

// Checks type, dimension count and extents before touching any data, so both buffers can share one
// index range. It stops at the first difference, and printErrors controls whether that difference
// is logged.
bool compareTensors(const Tensor* compared, const Tensor* expected, float tolerance, bool overall,
                    bool printErrors) {
  if (compared->type.code != expected->type.code || compared->type.bits != expected->type.bits) {
    if (printErrors) {
      logInfo("NOT equal in type: %d/%d - %d/%d.\n", compared->type.code, compared->type.bits,
              expected->type.code, expected->type.bits);
    }
    return false;
  }
  if (compared->dimensionCount != expected->dimensionCount) {
    if (printErrors) {
      logInfo("NOT equal in dimensions: %d - %d.\n", compared->dimensionCount,
              expected->dimensionCount);
    }
    return false;
  }
  for (int i = 0; i < compared->dimensionCount; ++i) {
    if (compared->dims[i].extent != expected->dims[i].extent) {
      if (printErrors) {
        logInfo("NOT equal in dimensions[%d]: %d - %d.\n", i, compared->dims[i].extent,
                expected->dims[i].extent);
      }
      return false;
    }
  }
  std::unique_ptr<Tensor> ownC, ownE;
  const Tensor* c = toComparableHostTensor(compared, &ownC);
  const Tensor* e = toComparableHostTensor(expected, &ownE);
  // Contents that cannot be brought to the host count as a mismatch, and nothing is logged for it.
  if (c == nullptr || e == nullptr || c->host == nullptr || e->host == nullptr) return false;
  const int n = expected->elementCount();
  std::vector<double> cv(n, 0.0), ev(n, 0.0);
  const ElementType t = expected->type;
  if (!(t.code == 2 && t.bits != 32)) {
    if (t.code != 0 && t.code != 1 && t.code != 2) {
      logInfo("unsupported data type.");
    } else {
      for (int i = 0; i < n; ++i) {
        readElement(c->host, t, i, &cv[i]);
        readElement(e->host, t, i, &ev[i]);
      }
    }
  }
  // With overall set, this becomes the largest expected magnitude and serves as the common divisor
  // for all errors.
  float m = n > 0 ? std::fabs(float(ev[0])) : 0.0f;
  if (overall && n >= 2) {
    for (int i = 0; i < n; ++i) m = std::fmax(m, std::fabs(float(ev[i])));
  }
  const float tiny = std::ldexp(1.0f, -23);
  for (int i = 0; i < n; ++i) {
    const float ef = float(ev[i]), cf = float(cv[i]);
    if (std::isinf(ef) && std::isinf(cf)) continue;
    // Two values below 2^-23 count as equal, which avoids dividing by zero or blowing up a
    // meaningless difference.
    if (std::fabs(ef) < tiny && std::fabs(cf) < tiny) continue;
    // For expected {100, 1}, compared {100, 1.5} and tolerance 0.01, the second element fails
    // alone with 0.5 / 1 but passes with overall set, as 0.5 / 100 = 0.005.
    const float rel = std::fabs(cf - ef) / (overall ? m : std::fabs(ef));
    if (rel > tolerance) {
      if (printErrors) logInfo("%d: %f != %f\n", i, cf, ef);
      return false;
    }
  }
  return true;
}

}  // namespace hnq
