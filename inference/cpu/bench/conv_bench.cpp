// The engine's convolutions and matrix product beside plain loops on the same
// shapes and thread counts, in GFLOP/s (2 x multiply-adds of the direct
// method per second, whatever algorithm runs), with a torch column on the
// main shapes. Run by hand, pinned like the engine's figures:
//   taskset -c 3 build/release/bin/hnq_conv_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "conv_test_util.h"
#include "cpu_test_util.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/conv/int8_convolution.h"
#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/int8_kernels_simd.h"

namespace hnq {
namespace {

using conv_test::ConvShape;
using testing_util::CpuFixture;
using testing_util::OwnedOp;

// The plain baseline: direct convolution over NCHW, the output row as the
// contiguous inner loop, output channels split over std::threads.
void plainConvolution(const float* in, int IC, int H, int W, const float* w, const float* bias,
                      int OC, float* out, int OH, int OW, const ConvShape& s, int threads,
                      bool depthwise) {
  auto body = [&](int o0, int o1) {
    std::vector<float> row(static_cast<size_t>(OW));
    for (int o = o0; o < o1; ++o)
      for (int oy = 0; oy < OH; ++oy) {
        float* __restrict r = row.data();
        for (int ox = 0; ox < OW; ++ox) r[ox] = bias[o];
        const int c0 = depthwise ? o : 0, c1 = depthwise ? o + 1 : IC;
        for (int c = c0; c < c1; ++c)
          for (int fy = 0; fy < s.ky; ++fy) {
            const int iy = oy * s.sy - s.py + fy;
            if (iy < 0 || iy >= H) continue;
            const float* src = in + (size_t(c) * H + iy) * W;
            for (int fx = 0; fx < s.kx; ++fx) {
              const float wv = w[((size_t(o) * (depthwise ? 1 : IC) + (depthwise ? 0 : c)) * s.ky + fy) * s.kx + fx];
              const int xLo = std::max(0, (s.px - fx + s.sx - 1) / s.sx);
              const int xHi = std::min(OW, (W + s.px - fx + s.sx - 1) / s.sx);
              if (s.sx == 1) {
                const float* __restrict sp = src - s.px + fx;
                for (int ox = xLo; ox < xHi; ++ox) r[ox] += wv * sp[ox];
              } else {
                for (int ox = xLo; ox < xHi; ++ox) r[ox] += wv * src[ox * s.sx - s.px + fx];
              }
            }
          }
        std::memcpy(out + (size_t(o) * OH + oy) * OW, r, size_t(OW) * 4);
      }
  };
  std::vector<std::thread> pool;
  const int per = (OC + threads - 1) / threads;
  for (int t = 1; t < threads; ++t) pool.emplace_back(body, std::min(OC, t * per), std::min(OC, (t + 1) * per));
  body(0, std::min(OC, per));
  for (auto& t : pool) t.join();
}

struct ConvBench {
  int IC, OC, H, W;
  ConvShape s;
  OpType type;
};

ConvShape square(int k, int stride, int pad) {
  ConvShape s;
  s.kx = s.ky = k;
  s.sx = s.sy = stride;
  s.px = s.py = pad;
  return s;
}

int outExtent(const ConvBench& b, int in, bool height) {
  const ConvShape& s = b.s;
  const int k = height ? s.ky : s.kx, st = height ? s.sy : s.sx, p = height ? s.py : s.px;
  if (b.type == OpType_Deconvolution || b.type == OpType_DeconvolutionDepthwise) return (in - 1) * st - 2 * p + k;
  return (in + 2 * p - k) / st + 1;
}

double flopsOf(const ConvBench& b) {
  const bool dw = b.type == OpType_ConvolutionDepthwise || b.type == OpType_DeconvolutionDepthwise;
  const double k = double(b.s.kx) * b.s.ky;
  const double perPixel = 2.0 * k * (dw ? 1.0 : b.IC);
  if (b.type == OpType_Deconvolution) return perPixel * double(b.H) * b.W * b.OC;
  return perPixel * double(outExtent(b, b.H, true)) * outExtent(b, b.W, false) * b.OC;
}

const ConvBench kShapes[] = {
    {32, 32, 540, 960, square(3, 1, 1), OpType_Convolution},       // 0
    {32, 32, 180, 320, square(3, 1, 1), OpType_Convolution},       // 1
    {32, 64, 180, 320, square(1, 1, 0), OpType_Convolution},       // 2
    {32, 32, 540, 960, square(3, 1, 1), OpType_ConvolutionDepthwise},  // 3
    {32, 32, 180, 320, square(4, 2, 1), OpType_Deconvolution},     // 4
    {32, 32, 180, 320, square(8, 2, 3), OpType_Deconvolution},     // 5: phase by phase
    {16, 16, 90, 160, square(14, 2, 6), OpType_Deconvolution},     // 6: 7 x 7 taps, Winograd blocks
    {64, 64, 540, 960, square(1, 1, 0), OpType_Convolution},       // 7
};

// args: shape index, threads, algorithm mode (2: no Winograd).
void BM_Engine(benchmark::State& state) {
  const ConvBench& b = kShapes[state.range(0)];
  const int threads = int(state.range(1));
  CPUThreadPool::ensureCreated(8);
  CpuFixture f(threads);
  f.runtime->algorithmMode = int(state.range(2));
  const int OH = outExtent(b, b.H, true), OW = outExtent(b, b.W, false);
  const bool dw = b.type == OpType_ConvolutionDepthwise;
  const auto w = conv_test::randomFloats(size_t(b.OC) * (dw ? 1 : b.IC) * b.s.kx * b.s.ky, 1);
  const auto bias = conv_test::randomFloats(size_t(b.OC), 2);
  OwnedOp op = conv_test::convOp(b.type, b.s, b.IC, b.OC, w, &bias);
  Tensor* in = f.tensor({1, b.IC, b.H, b.W}, kFloat32, DIMENSION_NC4HW4);
  Tensor* out = f.tensor({1, b.OC, OH, OW}, kFloat32, DIMENSION_NC4HW4);
  const auto x = conv_test::randomFloats(size_t(b.IC) * b.H * b.W, 3);
  conv_test::packNCHW(in->data<float>(), x, 1, b.IC, b.H, b.W);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({in}, {out}, op.op()));
  if (!e || e->onResize({in}, {out}) != NO_ERROR) {
    state.SkipWithError("no execution");
    return;
  }
  f.backend->onBeginExecute();
  // One untimed run first: the scratch and output pages are touched once.
  e->onExecute({in}, {out});
  for (auto _ : state) e->onExecute({in}, {out});
  f.backend->onEndExecute();
  const auto* conv = static_cast<const ConvolutionExecutionBase*>(e.get());
  const char* names[] = {"tiled", "sparse", "pointwise", "winograd", "group", "depthwise",
                         "deconvolution", "depthwise-deconvolution", "depthwise 3x3 F(2,3)"};
  static_assert(sizeof(names) / sizeof(names[0]) == size_t(ConvolutionKind::Depthwise3x3) + 1,
                "one name per kind");
  std::string label = names[int(conv->kind())];
  if (conv->kind() == ConvolutionKind::Winograd)
    label += " unit " + std::to_string(static_cast<const WinogradConvolutionExecution*>(conv)->unit());
  state.SetLabel(label);
  state.counters["GFLOPs"] = benchmark::Counter(flopsOf(b) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// Which int8 tile product the table holds while a benchmark runs: the one
// chosen for this processor (byte dot products where it has AVX-512 VNNI), or
// the portable one that x86 processors without VNNI run. The table is the
// process's own; the benchmark swaps the word and puts it back.
class Int8ProductChoice {
 public:
  explicit Int8ProductChoice(bool portable) {
    initInt8KernelTable();
    table_ = const_cast<Int8KernelTable*>(getInt8KernelTable());
    saved_ = *table_;
    if (portable) {
      table_->int8GemmTile = int8GemmTile;
      table_->int8GemmTileAlt = int8GemmTileAlt;
    }
  }
  ~Int8ProductChoice() { *table_ = saved_; }

 private:
  Int8KernelTable* table_;
  Int8KernelTable saved_;
};

const char* productLabel(bool portable) {
#if defined(__x86_64__)
  if (!portable && cpuHasInt8DotProducts()) return "VNNI product";
#endif
  return "portable product";
}

// The int8 convolution (ConvInt8) on the shapes of the float one: int8
// NC4HW4 input and output, codes in [-127, 127], per-channel scales.
void BM_EngineInt8(benchmark::State& state) {
  const ConvBench& b = kShapes[state.range(0)];
  const int threads = int(state.range(1));
  Int8ProductChoice choice(state.range(2) == 1);
  CPUThreadPool::ensureCreated(8);
  CpuFixture f(threads);
  const int OH = outExtent(b, b.H, true), OW = outExtent(b, b.W, false);
  const size_t weightCount = size_t(b.OC) * b.IC * b.s.kx * b.s.ky;
  std::vector<int8_t> w(weightCount);
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(int(i * 53 % 255) - 127);
  std::vector<int32_t> bias(size_t(b.OC), 100);
  std::vector<float> scale(size_t(b.OC), 1.0f / 4096.0f);
  OwnedOp op = testing_util::makeOp(OpType_ConvInt8, OpParams_ConvParams, [&](flatbuffers::FlatBufferBuilder& fb) {
    const ConvShape& s = b.s;
    auto common = CreateConvCommon(fb, s.px, s.py, s.kx, s.ky, s.sx, s.sy, 1, 1, 0, 1, b.OC, b.IC);
    auto int8 = CreateInt8QuantParams(fb, fb.CreateVector(w), fb.CreateVector(bias), fb.CreateVector(scale));
    return CreateConvParams(fb, common, 0, 0, 0, int8).Union();
  });
  Tensor* in = f.tensor({1, b.IC, b.H, b.W}, kInt8, DIMENSION_NC4HW4);
  Tensor* out = f.tensor({1, b.OC, OH, OW}, kInt8, DIMENSION_NC4HW4);
  for (size_t i = 0; i < size_t((b.IC + 3) / 4) * 4 * b.H * b.W; ++i) in->data<int8_t>()[i] = int8_t(int(i * 31 % 255) - 127);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({in}, {out}, op.op()));
  if (!e || !e->valid() || e->onResize({in}, {out}) != NO_ERROR) {
    state.SkipWithError("no execution");
    return;
  }
  f.backend->onBeginExecute();
  e->onExecute({in}, {out});
  for (auto _ : state) e->onExecute({in}, {out});
  f.backend->onEndExecute();
  state.SetLabel(std::string("int8 tiled, ") + productLabel(state.range(2) == 1));
  // Two operations per multiply-add, as the float figures count them.
  state.counters["GOPs"] = benchmark::Counter(flopsOf(b) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// A model's int8 road on the int8 convolution's shapes: FloatToInt8 (one
// scale), ConvInt8 as BM_EngineInt8's, Int8ToFloat (per-channel scales),
// float NC4HW4 in and out, timed together. args: shape, threads, product (0:
// the chosen one, 1: portable).
void BM_EngineInt8Road(benchmark::State& state) {
  const ConvBench& b = kShapes[state.range(0)];
  const int threads = int(state.range(1));
  Int8ProductChoice choice(state.range(2) == 1);
  CPUThreadPool::ensureCreated(8);
  CpuFixture f(threads);
  const int OH = outExtent(b, b.H, true), OW = outExtent(b, b.W, false);
  const size_t weightCount = size_t(b.OC) * b.IC * b.s.kx * b.s.ky;
  std::vector<int8_t> w(weightCount);
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(int(i * 53 % 255) - 127);
  std::vector<int32_t> bias(size_t(b.OC), 100);
  std::vector<float> scale(size_t(b.OC), 1.0f / 4096.0f);
  OwnedOp conv = testing_util::makeOp(OpType_ConvInt8, OpParams_ConvParams, [&](flatbuffers::FlatBufferBuilder& fb) {
    const ConvShape& s = b.s;
    auto common = CreateConvCommon(fb, s.px, s.py, s.kx, s.ky, s.sx, s.sy, 1, 1, 0, 1, b.OC, b.IC);
    auto int8 = CreateInt8QuantParams(fb, fb.CreateVector(w), fb.CreateVector(bias), fb.CreateVector(scale));
    return CreateConvParams(fb, common, 0, 0, 0, int8).Union();
  });
  auto step = [](OpType type, const std::vector<float>& scales) {
    return testing_util::makeOp(type, OpParams_Int8QuantParams, [&](flatbuffers::FlatBufferBuilder& fb) {
      return CreateInt8QuantParams(fb, 0, 0, 0, fb.CreateVector(scales), 0, 8, 0, 0, -127, 127).Union();
    });
  };
  OwnedOp toInt8 = step(OpType_FloatToInt8, {40.0f});
  OwnedOp toFloat = step(OpType_Int8ToFloat, std::vector<float>(size_t(b.OC), 1.0f / 64.0f));
  Tensor* x = f.tensor({1, b.IC, b.H, b.W}, kFloat32, DIMENSION_NC4HW4);
  Tensor* xq = f.tensor({1, b.IC, b.H, b.W}, kInt8, DIMENSION_NC4HW4);
  Tensor* yq = f.tensor({1, b.OC, OH, OW}, kInt8, DIMENSION_NC4HW4);
  Tensor* y = f.tensor({1, b.OC, OH, OW}, kFloat32, DIMENSION_NC4HW4);
  const auto input = conv_test::randomFloats(size_t(b.IC) * b.H * b.W, 3);
  conv_test::packNCHW(x->data<float>(), input, 1, b.IC, b.H, b.W);
  std::unique_ptr<Execution> e0(f.backend->onCreateExecution({x}, {xq}, toInt8.op()));
  std::unique_ptr<Execution> e1(f.backend->onCreateExecution({xq}, {yq}, conv.op()));
  std::unique_ptr<Execution> e2(f.backend->onCreateExecution({yq}, {y}, toFloat.op()));
  if (!e0 || !e1 || !e2 || !e1->valid() || e0->onResize({x}, {xq}) != NO_ERROR ||
      e1->onResize({xq}, {yq}) != NO_ERROR || e2->onResize({yq}, {y}) != NO_ERROR) {
    state.SkipWithError("no execution");
    return;
  }
  auto run = [&] {
    e0->onExecute({x}, {xq});
    e1->onExecute({xq}, {yq});
    e2->onExecute({yq}, {y});
  };
  f.backend->onBeginExecute();
  run();
  for (auto _ : state) run();
  f.backend->onEndExecute();
  state.SetLabel(std::string("float -> int8 -> conv -> float, ") + productLabel(state.range(2) == 1));
  state.counters["GOPs"] = benchmark::Counter(flopsOf(b) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Plain(benchmark::State& state) {
  const ConvBench& b = kShapes[state.range(0)];
  const int threads = int(state.range(1));
  if (b.type != OpType_Convolution && b.type != OpType_ConvolutionDepthwise) {
    state.SkipWithError("no plain baseline for this op");
    return;
  }
  const int OH = outExtent(b, b.H, true), OW = outExtent(b, b.W, false);
  const bool dw = b.type == OpType_ConvolutionDepthwise;
  const auto w = conv_test::randomFloats(size_t(b.OC) * (dw ? 1 : b.IC) * b.s.kx * b.s.ky, 1);
  const auto bias = conv_test::randomFloats(size_t(b.OC), 2);
  const auto x = conv_test::randomFloats(size_t(b.IC) * b.H * b.W, 3);
  std::vector<float> out(size_t(b.OC) * OH * OW);
  for (auto _ : state)
    plainConvolution(x.data(), b.IC, b.H, b.W, w.data(), bias.data(), b.OC, out.data(), OH, OW, b.s, threads, dw);
  state.counters["GFLOPs"] = benchmark::Counter(flopsOf(b) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// jemalloc, when installed (libjemalloc2), with its page decay off: torch's
// working buffers, freed after each call, keep their pages for the next one,
// as a caching allocator does, so the calls timed pay no first-touch page
// faults (glibc's allocator returns large blocks to the system at once).
const char* kJemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";

bool haveJemalloc() { return access(kJemalloc, R_OK) == 0; }

// The torch column: the same shape through torch's convolution (float32, the
// same thread count, median of several calls after warm-up, the fastest of
// the routes torch offers: aten.convolution.out into one reused output,
// conv2d, oneDNN's mkldnn_convolution), measured by conv_torch.py under
// /usr/bin/python3 (under jemalloc where installed) in a child process that
// inherits this process's CPU affinity, and reported as this benchmark's
// manual time, the winning route in its label. Skipped when python or torch
// is missing.
struct TorchTime {
  double seconds = -1.0;
  std::string route;
};

TorchTime torchSecondsPerCall(const ConvBench& b, int threads, bool int8) {
  static std::map<std::tuple<const ConvBench*, int, bool>, TorchTime> measured;
  const auto key = std::make_tuple(&b, threads, int8);
  const auto found = measured.find(key);
  if (found != measured.end()) return found->second;
  const bool dw = b.type == OpType_ConvolutionDepthwise;
  std::ostringstream command;
  if (haveJemalloc())
    command << "LD_PRELOAD=" << kJemalloc << " MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1 ";
  command << "/usr/bin/python3 " << HNQ_CONV_TORCH_SCRIPT << (int8 ? " --int8 " : " ") << b.IC << ' ' << b.OC << ' ' << b.H << ' '
          << b.W << ' ' << b.s.kx << ' ' << b.s.sx << ' ' << b.s.px << ' ' << (dw ? 1 : 0) << ' ' << threads
          << " 2>/dev/null";
  TorchTime t;
  if (FILE* pipe = popen(command.str().c_str(), "r")) {
    char route[64] = {};
    // "<seconds> <route>"
    if (std::fscanf(pipe, "%lf %63s", &t.seconds, route) != 2) t.seconds = -1.0;
    t.route = route;
    if (pclose(pipe) != 0) t.seconds = -1.0;
  }
  measured[key] = t;
  return t;
}

// args: shape index, threads.
void BM_Torch(benchmark::State& state) {
  const ConvBench& b = kShapes[state.range(0)];
  if (b.type != OpType_Convolution && b.type != OpType_ConvolutionDepthwise) {
    state.SkipWithError("no torch column for this op");
    return;
  }
  const TorchTime t = torchSecondsPerCall(b, int(state.range(1)), false);
  if (t.seconds <= 0.0) {
    state.SkipWithError("torch not available (/usr/bin/python3 with torch)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(t.seconds);
  state.SetLabel("torch " + t.route + (haveJemalloc() ? ", jemalloc" : ", glibc malloc"));
  state.counters["GFLOPs"] = benchmark::Counter(flopsOf(b) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The int8 torch column: torch's quantized convolution module on the same
// shape (conv_torch.py --int8: 8-bit input, weights and output, the fastest
// quantized engine and input memory format), beside BM_EngineInt8.
void BM_TorchInt8(benchmark::State& state) {
  const ConvBench& b = kShapes[state.range(0)];
  const TorchTime t = torchSecondsPerCall(b, int(state.range(1)), true);
  if (t.seconds <= 0.0) {
    state.SkipWithError("torch's quantized convolution not available (/usr/bin/python3 with torch)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(t.seconds);
  state.SetLabel("torch " + t.route + (haveJemalloc() ? ", jemalloc" : ", glibc malloc"));
  state.counters["GOPs"] = benchmark::Counter(flopsOf(b) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EngineMatMul(benchmark::State& state) {
  const int n = 1024;
  const int threads = int(state.range(0));
  CPUThreadPool::ensureCreated(8);
  CpuFixture f(threads);
  OwnedOp op = testing_util::makeOp(OpType_MatMul, OpParams_MatMulParams, [](flatbuffers::FlatBufferBuilder& fb) {
    return CreateMatMulParams(fb).Union();
  });
  Tensor* A = f.tensor({n, n});
  Tensor* B = f.tensor({n, n});
  Tensor* C = f.tensor({n, n});
  const auto a = conv_test::randomFloats(size_t(n) * n, 4);
  std::memcpy(A->host, a.data(), a.size() * 4);
  std::memcpy(B->host, a.data(), a.size() * 4);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({A, B}, {C}, op.op()));
  if (!e || e->onResize({A, B}, {C}) != NO_ERROR) {
    state.SkipWithError("no execution");
    return;
  }
  f.backend->onBeginExecute();  // the pool's workers wait actively during runs
  e->onExecute({A, B}, {C});
  for (auto _ : state) e->onExecute({A, B}, {C});
  f.backend->onEndExecute();
  state.SetLabel("threads " + std::to_string(f.backend->threadNumber()) + " slot " +
                 std::to_string(f.backend->taskSlot()));
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * n * n * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The planned product on packed operands, with (depth 5) and without (depth 0)
// Strassen's recursion: the packing steps of MatMul left out.
void BM_PlannedProduct(benchmark::State& state) {
  const int n = 1024;
  CPUThreadPool::ensureCreated(8);
  CpuFixture f(int(state.range(0)));
  const auto a = conv_test::randomFloats(size_t(n) * n, 5);
  std::vector<float> c(size_t(n) * n);
  StrassenMatMul m(f.backend.get(), true, int(state.range(1)));
  if (m.plan(n, n, n, 4 * n, n * 8, 4 * n, reinterpret_cast<const uint8_t*>(a.data()),
             reinterpret_cast<const uint8_t*>(a.data()), reinterpret_cast<uint8_t*>(c.data()), false,
             nullptr, {}) != 0) {
    state.SkipWithError("no plan");
    return;
  }
  f.backend->onBeginExecute();
  m.run(nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) m.run(nullptr, nullptr, nullptr, nullptr);
  f.backend->onEndExecute();
  state.SetLabel(std::to_string(m.strassenSteps()) + " Strassen steps, " + std::to_string(m.unitCount()) + " units");
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * n * n * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainMatMul(benchmark::State& state) {
  const int n = 1024;
  const int threads = int(state.range(0));
  const auto a = conv_test::randomFloats(size_t(n) * n, 4);
  std::vector<float> c(size_t(n) * n);
  for (auto _ : state) {
    auto body = [&](int r0, int r1) {
      for (int i = r0; i < r1; ++i) {
        float* __restrict ci = c.data() + size_t(i) * n;
        std::fill(ci, ci + n, 0.0f);
        for (int k = 0; k < n; ++k) {
          const float aik = a[size_t(i) * n + k];
          const float* __restrict bk = a.data() + size_t(k) * n;
          for (int j = 0; j < n; ++j) ci[j] += aik * bk[j];
        }
      }
    };
    std::vector<std::thread> pool;
    const int per = n / threads;
    for (int t = 1; t < threads; ++t) pool.emplace_back(body, t * per, t == threads - 1 ? n : (t + 1) * per);
    body(0, per);
    for (auto& t : pool) t.join();
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * n * n * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void convArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads", "mode"});
  for (int shape = 0; shape < 8; ++shape)
    for (int threads : {1, 2, 4, 8}) {
      b->Args({shape, threads, 0});
      if (shape <= 1) b->Args({shape, threads, 2});  // the 3x3 also without Winograd
    }
}

// args: shape, threads, product (0: the chosen one, 1: portable).
void int8Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads", "product"});
  for (int shape : {0, 7})
    for (int threads : {1, 2, 4})
      for (int product : {0, 1}) b->Args({shape, threads, product});
}

void torchInt8Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int shape : {0, 7})
    for (int threads : {1, 4}) b->Args({shape, threads});
}

void plainArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int shape : {0, 1, 2, 3})
    for (int threads : {1, 2, 4, 8}) b->Args({shape, threads});
}

BENCHMARK(BM_Engine)->Apply(convArgs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
void torchArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int shape : {0, 2, 3, 7})
    for (int threads : {1, 4}) b->Args({shape, threads});
}

BENCHMARK(BM_Torch)->Apply(torchArgs)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_TorchInt8)->Apply(torchInt8Args)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_EngineInt8)->Apply(int8Args)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_EngineInt8Road)->Apply(int8Args)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_Plain)->Apply(plainArgs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_EngineMatMul)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlannedProduct)->ArgNames({"threads", "depth"})->ArgsProduct({{1, 2, 4, 8}, {0, 5}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMatMul)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hnq

BENCHMARK_MAIN();
