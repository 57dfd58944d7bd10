// Whole decodes of the conformance set through the exported interface.
#include <gtest/gtest.h>

#include <cstdlib>

#include "decode_api_test_support.h"
#include "test_streams.h"

namespace vvc {
namespace test {
namespace {

TEST(DecodeApiProbe, OneStream) {
  const char* name = std::getenv("VVC_ONE_STREAM");
  if (name == nullptr) GTEST_SKIP() << "set VVC_ONE_STREAM";
  ApiDecodeOptions o;
  o.threads = std::getenv("VVC_THREADS") ? std::atoi(std::getenv("VVC_THREADS")) : 0;
  const ApiDecodeResult r = decodeThroughApi(readStream(name), o);
  std::printf("%s: init %d err %d close %d pictures %u md5 %s expected %s hashOk %u hashErr %u notGood %u\n",
              name, r.initStatus, r.firstDecodeError, r.closeStatus, r.pictures, r.md5.c_str(),
              expectedMd5(name).c_str(), r.hashOk, r.hashErrors, r.notGood);
}

}  // namespace
}  // namespace test
}  // namespace vvc
