// hnq-run: runs an engine-format model on the CPU through the interpreter.
//   hnq-run <model> [options]
//     --threads N            worker threads (default 4)
//     --runs N               timed runs after one warm-up run (default 10)
//     --input NAME=FILE      input contents: little-endian float32 in NCHW order
//     --shape NAME=D0,D1,..  input shape before the resize (default: the model's)
//     --output-dir DIR       writes every output as DIR/NAME.bin (float32, NCHW)
//     --compare NAME=FILE[:ULP]  compares an output with a reference (default ULP 0)
//     --module               runs the model loaded as a module (the expression
//                            layer's net module) instead of through a session
//     --help                 prints this usage
// Inputs without --input get a fixed generated pattern; they are filled
// before every run, outside the timing. An input the model reads only for its
// shape (a crop's reference, a shape query) has no storage in the session: it
// is not filled, and the runner says so. Prints the mean, minimum and maximum
// time per run; exits 1 when a comparison fails.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#ifdef HNQ_RUN_WITH_MODULES
#include "hnq_express/builders.h"
#include "hnq_express/module.h"
#endif

namespace {

const char kUsage[] =
    "usage: hnq-run <model> [--threads N] [--runs N] [--input NAME=FILE] [--shape NAME=D0,D1,...]\n"
    "               [--output-dir DIR] [--compare NAME=FILE[:ULP]] [--module]\n"
    "       hnq-run --help\n"
    "Runs an engine-format model on the CPU and prints the time per run.\n"
    "  --threads N               worker threads (default 4)\n"
    "  --runs N                  timed runs after one warm-up run (default 10)\n"
    "  --input NAME=FILE         input contents: little-endian float32 in NCHW order\n"
    "                            (default: a fixed generated pattern)\n"
    "  --shape NAME=D0,D1,...    input shape before the resize (default: the model's)\n"
    "  --output-dir DIR          writes every output as DIR/NAME.bin (float32, NCHW)\n"
    "  --compare NAME=FILE[:ULP] compares an output with a reference (default ULP 0); exit 1 on a mismatch\n"
#ifdef HNQ_RUN_WITH_MODULES
    "  --module                  runs the model loaded as a module instead of through a session\n"
#endif
    "Inputs read only for their shape have no storage and are not filled.\n";

// Exit code 2 marks a wrong command line, while failures later on exit with 1.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Splits at the first equals sign, so x=a=b gives the name x and the value a=b. An empty name is
// refused, but an empty value is accepted. The two results are left untouched when it returns
// false.
bool splitPair(const std::string& arg, std::string* name, std::string* value) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = arg.substr(0, eq);
  *value = arg.substr(eq + 1);
  return true;
}

// Returns false when the file cannot be opened or its size is not a multiple of four bytes. In the
// second case the whole values are still stored: a file of 10 bytes leaves 2 floats in out and
// returns false.
bool readFloats(const std::string& path, std::vector<float>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out->resize(bytes.size() / sizeof(float));
  std::memcpy(out->data(), bytes.data(), out->size() * sizeof(float));
  return bytes.size() % sizeof(float) == 0;
}

// Measures the error in steps of the float grid at the reference value, so one limit suits large
// and small numbers alike. For want 1 the step is 2^-23, and a result of 1 + 2^-22 is 2 steps
// away. A NaN reference is matched only by NaN.
double ulpDistance(float got, float want) {
  if (std::isnan(want)) return std::isnan(got) ? 0.0 : INFINITY;
  // Equal values leave early. This covers +0 against -0 and equal infinities, for which the step
  // below would be infinity minus infinity.
  if (got == want) return 0.0;
  // Both arguments are float, which selects the float form of nextafter; with double arguments the
  // step would be that of a double. The subtraction is done in double.
  const double ulp = double(std::nextafter(std::fabs(want), INFINITY)) - double(std::fabs(want));
  return std::fabs(double(got) - double(want)) / ulp;
}

// A reference file and the largest distance allowed from it. The default of 0 accepts only results
// with no distance at all.
struct Compare {
  std::string file;
  double ulp = 0.0;
};

// The element count of a shape, or -1 when an extent is negative or the count
// is past what a float vector can hold.
int64_t elementCount(const std::vector<int>& shape) {
  // Starts at 1, so an empty shape counts as a single element.
  int64_t count = 1;
  for (int d : shape) {
    if (d < 0) return -1;
    // The limit of 2^40 elements is tested by division before multiplying, so the product cannot
    // overflow. For 65536,65536,256 the last test compares 2^32 with 2^32 and passes with exactly
    // 2^40, while a last extent of 257 is refused. A zero extent skips the division and makes the
    // count 0.
    if (d != 0 && count > (int64_t(1) << 40) / d) return -1;
    count *= d;
  }
  return count;
}

// Joins the extents with commas for messages, so 1, 3 and 4 become 1,3,4; an empty shape gives
// empty text.
std::string dimsText(const std::vector<int>& shape) {
  std::string dims;
  for (int d : shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
  return dims;
}

// Declared here so that main can call it before its definition. Both unnamed namespace blocks in a
// source file are the same namespace, so the two match.
int run(int argc, char** argv);

}  // namespace

// Every failure is a message and an exit code: nothing escapes as an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hnq-run: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "hnq-run: unexpected failure\n");
  }
  // Reached only after one of the handlers has printed its message.
  return 1;
}

namespace {

int run(int argc, char** argv) {
  // Help is looked for in every argument before anything else is parsed, so it wins even when the
  // rest of the command line is wrong. It goes to stdout with exit code 0, unlike the usage text
  // for an error.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  // The model must come first; a leading dash there means an option was given in its place.
  if (argc < 2 || argv[1][0] == '-') return usage();
  const char* modelPath = argv[1];
  int threads = 4, runs = 10;
  std::map<std::string, std::string> inputFiles;
  std::map<std::string, std::vector<int>> shapes;
  std::map<std::string, Compare> compares;
  std::string outputDir;
  bool asModule = false;
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
#ifdef HNQ_RUN_WITH_MODULES
    // The one option without a value, so it has to be handled before the next argument is consumed
    // below.
    if (opt == "--module") {
      asModule = true;
      continue;
    }
#endif
    // The options from here on take exactly one value, so an option at the very end of the line is
    // an error.
    if (i + 1 >= argc) return usage();
    const std::string arg = argv[++i];
    std::string name, value;
    if (opt == "--threads") {
      // atoi gives 0 for text that is not a number, which the check after the loop refuses.
      threads = std::atoi(arg.c_str());
    } else if (opt == "--runs") {
      runs = std::atoi(arg.c_str());
    } else if (opt == "--output-dir") {
      outputDir = arg;
    } else if (opt == "--input" && splitPair(arg, &name, &value)) {
      // Giving the same name twice keeps the last file. A pair without a usable name makes the
      // condition false and falls through to the usage text.
      inputFiles[name] = value;
    } else if (opt == "--shape" && splitPair(arg, &name, &value)) {
      std::istringstream dims(value);
      std::vector<int> shape;
      // Splits the list at commas, so 1,3,8,8 gives four extents. A piece that is not a number
      // becomes 0.
      for (std::string d; std::getline(dims, d, ',');) shape.push_back(std::atoi(d.c_str()));
      shapes[name] = shape;
    } else if (opt == "--compare" && splitPair(arg, &name, &value)) {
      Compare c;
      // The last colon separates the limit: y=ref.bin:4 reads ref.bin and allows 4. A file with a
      // colon in its own name therefore needs the limit written out, as in y=a:b.bin:0.
      const size_t colon = value.rfind(':');
      c.file = colon == std::string::npos ? value : value.substr(0, colon);
      if (colon != std::string::npos) c.ulp = std::atof(value.substr(colon + 1).c_str());
      compares[name] = c;
    } else {
      return usage();
    }
  }
  // At least one timed run is required, because the summary reads the first time and divides by
  // the number of runs.
  if (threads < 1 || runs < 1) return usage();

  std::unique_ptr<hnq::ModelInterpreter> net(hnq::ModelInterpreter::loadFromFile(modelPath));
  if (net == nullptr) {
    std::fprintf(stderr, "hnq-run: cannot load %s\n", modelPath);
    return 1;
  }
  // The mode is set before the session exists. The shapes from the command line are applied after
  // creation, and the explicit resizeSession call then takes them all in together.
  net->setSessionMode(hnq::SESSION_RESIZE_ON_DEMAND);
  hnq::SessionConfig config;
  config.forwardType = hnq::FORWARD_CPU;
  config.threadCount = threads;
  hnq::Session* session = net->createSession(config);
  if (session == nullptr) {
    std::fprintf(stderr, "hnq-run: cannot create a session\n");
    return 1;
  }
  const auto inputs = net->sessionInputs(session);
  for (const auto& s : shapes) {
    auto found = inputs.find(s.first);
    // A misspelled input name stops the program here instead of leaving the model to run with its
    // own shape.
    if (found == inputs.end()) {
      std::fprintf(stderr, "hnq-run: no input %s\n", s.first.c_str());
      return 1;
    }
    net->setTensorShape(found->second, s.second);
  }
  net->resizeSession(session);
  // A session that still wants a resize right after one did not accept the shapes, so nothing may
  // run on it.
  if (session->needsResize()) {
    std::fprintf(stderr, "hnq-run: the model cannot be resized for these shapes\n");
    return 1;
  }
  // The inputs' contents, filled before every run: a session hands an
  // input's storage to later tensors after its last read.
  std::vector<std::pair<hnq::Tensor*, std::vector<float>>> contents;
  // Runs parallel to contents: entry k names the tensor at entry k. The module path relies on this
  // to load and feed its inputs in the same order.
  std::vector<std::string> contentNames;
  for (const auto& in : inputs) {
    hnq::Tensor* t = in.second;
    if (hnq::getTensorDescription(t)->backend == nullptr) {
      // No op reads this input's contents, so the session gave it no storage.
      if (inputFiles.count(in.first) != 0)
        std::fprintf(stderr, "hnq-run: input %s is read only for its shape: %s is not used\n", in.first.c_str(),
                     inputFiles[in.first].c_str());
      std::printf("input %s: read only for its shape, not filled\n", in.first.c_str());
      // The skipped input is in neither list, so a module is not asked to take it as an input
      // either.
      continue;
    }
    // Read after the resize, so a contents file has to match the shape set on the command line,
    // not the one stored in the model.
    const std::vector<int> shape = t->shape();
    const int64_t total = elementCount(shape);
    if (total < 0) {
      std::fprintf(stderr, "hnq-run: input %s has shape [%s], which holds no sound element count\n", in.first.c_str(),
                   dimsText(shape).c_str());
      return 1;
    }
    const size_t count = size_t(total);
    std::vector<float> values;
    auto file = inputFiles.find(in.first);
    if (file != inputFiles.end()) {
      // The count must match exactly: an input of shape 1,3,2,2 needs 12 values, which is a file
      // of 48 bytes.
      if (!readFloats(file->second, &values) || values.size() != count) {
        std::fprintf(stderr, "hnq-run: %s does not hold %zu float32 values\n", file->second.c_str(), count);
        return 1;
      }
    } else {
      values.resize(count);
      // Gives the same values on every start, all between -1 and 1. Element 0 is 11 / 50 - 1 =
      // -0.78, element 1 is 48 / 50 - 1 = -0.04, and the pattern repeats after 101 elements.
      for (size_t k = 0; k < count; ++k) values[k] = float((k * 37 + 11) % 101) / 50.0f - 1.0f;
    }
    if (t->type != hnq::kFloat32) {
      std::fprintf(stderr, "hnq-run: input %s is not a float tensor\n", in.first.c_str());
      return 1;
    }
    contents.emplace_back(t, std::move(values));
    contentNames.push_back(in.first);
  }
  // Copies the stored values into the session's tensors through a host tensor declared as NCHW,
  // the order in which the files are read. It stops at the first copy that fails.
  auto fillInputs = [&]() {
    for (auto& c : contents) {
      std::unique_ptr<hnq::Tensor> host(
          hnq::Tensor::createHost(c.first->shape(), hnq::kFloat32, c.second.data(), hnq::DIMENSION_NCHW));
      if (!c.first->copyFromHost(host.get())) return false;
    }
    return true;
  };
  // Also used in module mode, where these names select the module's outputs, and at the end to
  // find comparisons that name no output.
  const auto outputs = net->sessionOutputs(session);
  // Each output's float32 values in NCHW order with its extents, from the
  // session or from the module.
  std::map<std::string, std::pair<std::vector<int>, std::vector<float>>> results;
  std::vector<double> times;
#ifdef HNQ_RUN_WITH_MODULES
  // These are destroyed in reverse order, so the module goes first while the guard and the
  // executor are still alive. Keep the order of the declarations.
  std::shared_ptr<hnq::express::GraphExecutor> executor;
  std::unique_ptr<hnq::express::ExecutorStackGuard> guard;
  std::unique_ptr<hnq::express::Module> module;
  // The session made above is needed in this mode too: it supplies the input shapes and the output
  // names, but it is not run.
  if (asModule) {
    using namespace hnq::express;
    executor = GraphExecutor::create(hnq::FORWARD_CPU, nullptr, threads);
    if (executor == nullptr) {
      std::fprintf(stderr, "hnq-run: cannot create an executor\n");
      return 1;
    }
    guard.reset(new ExecutorStackGuard(executor));
    std::vector<std::string> outNames;
    for (const auto& out : outputs) outNames.push_back(out.first);
    // The order of the two name lists fixes the order of the variables passed to evaluate and of
    // those it returns, which are matched by position below.
    module.reset(loadModuleFromFile(contentNames, outNames, modelPath));
    if (module == nullptr || module->getInfo() == nullptr) {
      std::fprintf(stderr, "hnq-run: cannot load %s as a module\n", modelPath);
      return 1;
    }
    const NetInfo* info = module->getInfo();
    // Pass 0 is the warm-up, so 10 runs mean 11 passes and 10 recorded times.
    for (int r = 0; r <= runs; ++r) {
      // Hides the session's input map of the same name; inside this loop the word means the
      // variables for a single pass.
      VarList inputs;
      for (size_t k = 0; k < contents.size(); ++k) {
        // The variable starts as NCHW because the stored values are in that order. It must be
        // filled before any conversion to the layout the model wants.
        VarPtr v = exprPlaceholder(contents[k].first->shape(), LAYOUT_NCHW);
        void* to = v != nullptr ? v->writeData() : nullptr;
        if (to == nullptr) {
          std::fprintf(stderr, "hnq-run: cannot make input %s\n", contentNames[k].c_str());
          return 1;
        }
        std::memcpy(to, contents[k].second.data(), contents[k].second.size() * sizeof(float));
        // Fed in the layout the model's input asks for.
        if (info->inputInfos[k].layout == LAYOUT_NC4HW4) v = exprConvert(v, LAYOUT_NC4HW4);
        inputs.push_back(v);
      }
      const auto start = std::chrono::steady_clock::now();
      VarList got = module->evaluate(inputs);
      // Results are read inside the timed span so that work put off until a value is needed is
      // counted as well.
      for (VarPtr& v : got)
        if (v != nullptr) v->readData();
      const auto end = std::chrono::steady_clock::now();
      // A short or empty result means failure. The check also keeps the index into outNames below
      // in range.
      if (got.size() != outNames.size()) {
        std::fprintf(stderr, "hnq-run: the module run failed\n");
        return 1;
      }
      if (r > 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      // Only the last pass goes on to copy the outputs out.
      if (r < runs) continue;
      for (size_t k = 0; k < got.size(); ++k) {
        VarPtr v = got[k];
        const VariableInfo* vi = v != nullptr ? v->info() : nullptr;
        if (vi != nullptr && vi->layout == LAYOUT_NC4HW4) v = exprConvert(v, LAYOUT_NCHW);
        // Fetched again because v may now be the converted variable, whose description is the one
        // that fits the data read next.
        vi = v != nullptr ? v->info() : nullptr;
        const float* p = v != nullptr ? static_cast<const float*>(v->readData()) : nullptr;
        if (vi == nullptr || p == nullptr || vi->type != hnq::kFloat32) {
          std::fprintf(stderr, "hnq-run: output %s is not a float tensor\n", outNames[k].c_str());
          return 1;
        }
        // The extents and values are copied, since vi and p are reached through v, which ends with
        // this iteration.
        results[outNames[k]] = {std::vector<int>(vi->dims.begin(), vi->dims.end()),
                                std::vector<float>(p, p + vi->size)};
      }
    }
  }
#endif
  if (!asModule) {
    for (int r = 0; r <= runs; ++r) {
      // Filling comes before the clock starts, so copying the inputs does not count towards the
      // run time.
      if (!fillInputs()) {
        std::fprintf(stderr, "hnq-run: cannot fill the inputs\n");
        return 1;
      }
      const auto start = std::chrono::steady_clock::now();
      const int code = net->runSession(session);
      const auto end = std::chrono::steady_clock::now();
      if (code != 0) {
        std::fprintf(stderr, "hnq-run: run failed with code %d\n", code);
        return 1;
      }
      // The warm-up pass is left out of the times here as well.
      if (r > 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    for (const auto& out : outputs) {
      hnq::Tensor* t = out.second;
      const std::vector<int> shape = t->shape();
      // The count is checked before it sizes a vector, so a bad extent ends in a message and not
      // in a huge allocation.
      const int64_t total = elementCount(shape);
      if (total < 0) {
        std::fprintf(stderr, "hnq-run: output %s has shape [%s], which holds no sound element count\n",
                     out.first.c_str(), dimsText(shape).c_str());
        return 1;
      }
      if (t->type != hnq::kFloat32) {
        std::fprintf(stderr, "hnq-run: output %s holds %d-bit %s elements; only float32 outputs are read\n",
                     out.first.c_str(), int(t->type.bits),
                     t->type.code == 2 ? "float" : t->type.code == 1 ? "unsigned integer" : "integer");
        return 1;
      }
      const size_t count = size_t(total);
      std::vector<float> values(count);
      // The host tensor is laid over the memory of values, so copyToHost writes straight into the
      // vector that is kept afterwards. The vector must not be resized while the tensor is in use.
      std::unique_ptr<hnq::Tensor> host(
          hnq::Tensor::createHost(shape, hnq::kFloat32, values.data(), hnq::DIMENSION_NCHW));
      if (!t->copyToHost(host.get())) {
        std::fprintf(stderr, "hnq-run: output %s cannot be read back\n", out.first.c_str());
        return 1;
      }
      results[out.first] = {shape, std::move(values)};
    }
  }
  // Never empty here: runs is at least 1, and each timed pass either added one time or returned.
  // Dividing the sum by runs is therefore the true mean.
  double sum = 0, lo = times[0], hi = times[0];
  for (double t : times) sum += t, lo = std::min(lo, t), hi = std::max(hi, t);
  std::printf("runs %d, threads %d%s: mean %.3f ms, min %.3f ms, max %.3f ms\n", runs, threads,
              asModule ? " (module)" : "", sum / runs, lo, hi);

  // Mismatches are counted instead of ending the program, so one call reports on all comparisons.
  // A file that cannot be read or written does end it at once.
  int failures = 0;
  for (const auto& out : results) {
    const std::vector<int>& shape = out.second.first;
    const std::vector<float>& values = out.second.second;
    const size_t count = values.size();
    std::string dims;
    for (int d : shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    std::printf("output %s [%s]\n", out.first.c_str(), dims.c_str());
    if (!outputDir.empty()) {
      // The folder has to exist already, as ofstream does not create it; a failed open shows up in
      // the check after the write.
      const std::string path = outputDir + "/" + out.first + ".bin";
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(values.data()), std::streamsize(count * sizeof(float)));
      if (!f) {
        std::fprintf(stderr, "hnq-run: cannot write %s\n", path.c_str());
        return 1;
      }
    }
    auto cmp = compares.find(out.first);
    if (cmp == compares.end()) continue;
    std::vector<float> want;
    // Equal sizes are required because the loop below walks both vectors with one index.
    if (!readFloats(cmp->second.file, &want) || want.size() != count) {
      std::fprintf(stderr, "hnq-run: %s does not hold %zu float32 values\n", cmp->second.file.c_str(), count);
      return 1;
    }
    double worst = 0;
    for (size_t k = 0; k < count; ++k) worst = std::max(worst, ulpDistance(values[k], want[k]));
    // The largest distance decides: 0, 3 and 1 pass with a limit of 3 and fail with a limit of 2.
    const bool ok = worst <= cmp->second.ulp;
    std::printf("compare %s: largest distance %.0f ulp (allowed %.0f): %s\n", out.first.c_str(), worst,
                cmp->second.ulp, ok ? "ok" : "FAILED");
    if (!ok) ++failures;
  }
  // The loop above visits only outputs that exist, so a comparison with an unknown name would
  // otherwise go unnoticed and the exit code would be 0.
  for (const auto& c : compares)
    if (outputs.count(c.first) == 0) {
      std::fprintf(stderr, "hnq-run: no output %s\n", c.first.c_str());
      ++failures;
    }
  return failures == 0 ? 0 : 1;
}

}  // namespace
