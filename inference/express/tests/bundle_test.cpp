// Runtime bundles: mode words, and the cache file written and read back
// through a test runtime that produces cache bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_express/executor.h"
#include "orvia_test/temp_files.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

// ---- runtime bundle and its cache file ----

// A runtime that keeps compiled state as bytes, to exercise the cache file.
class CachingRuntime : public Runtime {
 public:
  Backend* onCreateBackend(const BackendTuning*) const override { return nullptr; }
  void onReleaseUnused(int) override {}
  float onGetMemoryMB() override { return 1.5f; }
  bool onSetCache(const void* buffer, size_t size) override {
    ++setCalls;
    if (buffer == nullptr) {
      loaded.clear();
      return true;
    }
    loaded.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
    return size >= 4 && std::memcmp(buffer, "HNQC", 4) == 0;
  }
  std::pair<const void*, size_t> onGetCache() override {
    if (produced.empty()) return {nullptr, 0};
    return {produced.data(), produced.size()};
  }
  std::vector<uint8_t> produced;
  std::vector<uint8_t> loaded;
  int setCalls = 0;
};

CachingRuntime* lastCachingRuntime = nullptr;

class CachingFactory : public RuntimeFactory {
 public:
  Runtime* onCreate(const RuntimeRequest&) const override {
    lastCachingRuntime = new CachingRuntime();
    return lastCachingRuntime;
  }
};

constexpr ForwardType kCachingType = 11;

TEST(ExprBundle, ModeWordsAndMemory) {
  SessionConfig config;
  config.forwardType = FORWARD_CPU;
  config.threadCount = 1;
  std::unique_ptr<RuntimeBundle> b(RuntimeBundle::create(config));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->primaryRuntime(), b->runtimeSet().defaultRuntime);
  const int defaults[6] = {1, 3, 5, 8, 6, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b->settings().words[i], defaults[i]);
  const std::pair<int, int> modes[] = {{0, 0}, {2, 1}, {5, 2}, {9, 3}, {7, 4}};
  for (const auto& m : modes) {
    b->setMode(m.first);
    EXPECT_EQ(b->settings().words[m.second], m.first);
  }
  b->setMode(10);
  const int after[5] = {0, 2, 5, 9, 7};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b->settings().words[i], after[i]);
  b->setHint(3, 42);
  EXPECT_EQ(b->settings().words[5], 42);
  float mb = -1.0f;
  EXPECT_FALSE(b->memoryInfo(1, &mb));
  EXPECT_EQ(mb, -1.0f);
  EXPECT_TRUE(b->memoryInfo(0, &mb));
  EXPECT_GE(mb, 0.0f);
  // The runtime is both the default and the primary one: 2 MiB more in its
  // static pool count once.
  auto* cpu = static_cast<CPUBackendRuntime*>(b->primaryRuntime().get());
  const ChunkRef block = cpu->staticAllocator->acquireChunk(2 << 20, true);
  ASSERT_FALSE(block.isNull());
  float grown = -1.0f;
  EXPECT_TRUE(b->memoryInfo(0, &grown));
  EXPECT_EQ(grown - mb, 2.0f);
  // The runtime is the executor's: its pool goes back as it was.
  cpu->staticAllocator->releaseChunk(block);
  cpu->staticAllocator->purge(false);
  EXPECT_EQ(std::unique_ptr<RuntimeBundle>(RuntimeBundle::create(std::vector<SessionConfig>{})), nullptr);
}

// A bundle over another runtime adds that runtime's memory to the default's.
TEST(ExprBundle, MemoryOfTheDefaultAndThePrimaryRuntime) {
  static CachingFactory factory;
  registerRuntimeFactory(kCachingType, &factory, false);
  SessionConfig config;
  config.forwardType = kCachingType;
  config.threadCount = 3;  // a runtime of its own, not the cache test's
  std::unique_ptr<RuntimeBundle> b(RuntimeBundle::create(config));
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->primaryRuntime(), b->runtimeSet().defaultRuntime);
  auto* cpu = static_cast<CPUBackendRuntime*>(b->runtimeSet().defaultRuntime.get());
  const ChunkRef block = cpu->staticAllocator->acquireChunk(1 << 20, true);
  ASSERT_FALSE(block.isNull());
  float mb = -1.0f;
  ASSERT_TRUE(b->memoryInfo(0, &mb));
  // 1.5 MB of the test runtime, and the default CPU runtime's pool.
  EXPECT_EQ(mb, float(1.5 + double(cpu->staticAllocator->totalBytes()) / 1048576.0));
  EXPECT_GE(mb, 2.5f);
  cpu->staticAllocator->releaseChunk(block);
  cpu->staticAllocator->purge(false);
}

TEST(ExprBundle, CacheFileRoundTrip) {
  static CachingFactory factory;
  registerRuntimeFactory(kCachingType, &factory, false);
  const std::string dir = orvia_test::makeTempDir("express_cache_");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/runtime.cache";
  SessionConfig config;
  config.forwardType = kCachingType;
  config.threadCount = 2;

  std::unique_ptr<RuntimeBundle> first(RuntimeBundle::create(config));
  ASSERT_NE(first, nullptr);
  auto* rt = static_cast<CachingRuntime*>(first->primaryRuntime().get());
  ASSERT_EQ(rt, lastCachingRuntime);
  EXPECT_EQ(ExecutorStack::current()->runtimes().count(GraphExecutor::Key(kCachingType, 2)), 1u);
  first->setCacheFile(path);  // no file yet: nothing loaded
  EXPECT_EQ(first->cacheFile()->lastSize, 0u);
  // No cache bytes: the file is not written.
  first->updateCacheFile();
  EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);

  const uint8_t bytes[] = {'H', 'N', 'Q', 'C', 1, 2, 3, 250, 0, 9};
  rt->produced.assign(bytes, bytes + sizeof(bytes));
  first->updateCacheFile();
  EXPECT_EQ(first->cacheFile()->lastSize, sizeof(bytes));
  EXPECT_TRUE(rt->loaded.empty());  // the runtime's state was dropped after writing

  // A second bundle on the same executor shares the runtime and reads the
  // file back into it unchanged.
  std::unique_ptr<RuntimeBundle> second(RuntimeBundle::create(config));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->primaryRuntime().get(), rt);
  second->setCacheFile(path);
  EXPECT_EQ(rt->loaded, std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
  EXPECT_EQ(second->cacheFile()->lastSize, sizeof(bytes));

  // Not larger than the last size: not rewritten (the file stays removed).
  std::remove(path.c_str());
  second->updateCacheFile();
  EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
  // Larger: rewritten.
  rt->produced.push_back(77);
  second->updateCacheFile();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> back(64);
  back.resize(std::fread(back.data(), 1, back.size(), f));
  std::fclose(f);
  EXPECT_EQ(back, rt->produced);

  // Bytes the runtime refuses are reset, the size still recorded.
  const uint8_t junk[] = {1, 2, 3, 4, 5};
  f = std::fopen(path.c_str(), "wb");
  std::fwrite(junk, 1, sizeof(junk), f);
  std::fclose(f);
  const int calls = rt->setCalls;
  second->setCacheFile(path);
  EXPECT_EQ(rt->setCalls, calls + 2);
  EXPECT_TRUE(rt->loaded.empty());
  EXPECT_EQ(second->cacheFile()->lastSize, sizeof(junk));
  std::remove(path.c_str());
  std::remove(dir.c_str());
}

}  // namespace
}  // namespace hnq::express
