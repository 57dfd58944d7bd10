// What the worker pool costs when the engine has nothing to do: the
// processor time the whole process takes over one second while a session
// that ran once sits idle, as a percentage of one core, for the default
// power mode (the pool is active only during a run) and for power mode 1
// (active for the runtime's whole life). The pool is the default one, made
// with eight threads; the session asks for four. Processor time, not wall
// time: a busy machine slows the measurement but does not inflate it.
// Run by hand (pool_figures.py runs it beside the convolution scaling):
//   taskset -c 0-3 build/release/bin/hnq_pool_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "hnq_cpu/thread_pool.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/net_builder.h"

namespace hnq {
namespace {

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// x + c, then |.|, on a tensor large enough to be split over the threads.
std::vector<uint8_t> model() {
  test::NetBuilder b;
  b.input("x", {1, 16, 64, 64});
  b.constant("c", {1, 16, 1, 1}, std::vector<float>(16, 0.5f));
  b.binary(0, "add", "x", "c", "y");
  b.unary(0, "abs", "y", "z");
  b.output("z");
  return b.finish();
}

// arg: power mode.
void BM_IdleSession(benchmark::State& state) {
  CPUThreadPool::ensureCreated(8);
  const std::vector<uint8_t> bytes = model();
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  BackendTuning tuning;
  tuning.powerMode = int32_t(state.range(0));
  SessionConfig config;
  config.threadCount = 4;
  config.tuning = &tuning;
  Session* session = net != nullptr ? net->createSession(config) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("no session");
    return;
  }
  Tensor* x = net->sessionInput(session, "x");
  std::vector<float> in(size_t(16 * 64 * 64));
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(float(i));
  std::unique_ptr<Tensor> host(Tensor::createHost(x->shape(), kFloat32, in.data(), DIMENSION_NCHW));
  x->copyFromHost(host.get());
  // A few runs, so that the workers have had parts and spun after them.
  for (int run = 0; run < 10; ++run) net->runSession(session);
  double idle = 0.0;
  for (auto _ : state) {
    const double before = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    idle = (processCpuSeconds() - before) / wall;
  }
  state.counters["idle_core_percent"] = idle * 100.0;
}

BENCHMARK(BM_IdleSession)->ArgName("power")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hnq

BENCHMARK_MAIN();
