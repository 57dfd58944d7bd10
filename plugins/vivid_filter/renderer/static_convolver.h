// Convolves a stream, block by block, with a fixed kernel: uniformly partitioned
// overlap-add in the frequency domain.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "aligned_allocator.h"
#include "fft_manager.h"

namespace avs3renderer {

class StaticConvolver {
 public:
  StaticConvolver(size_t block_size, size_t kernel_length, std::shared_ptr<FftManager> fft);
  StaticConvolver(size_t block_size, size_t kernel_length);

  // Set once, right after construction, with the constructor's kernel length.
  void SetKernel(const float* kernel, size_t length);
  // block_size samples in, block_size samples out.
  void Process(const float* input, float* output);
  // The next block's convolution left in the frequency domain: the block
  // joins the input history and the sum over the partitions, times `scale`,
  // is added into `spectrum` (the FFT's internal layout, scaled for the
  // unscaled inverse). Several convolvers can share one spectrum and one
  // inverse transform; the caller overlaps the blocks as Process does. Use
  // either this or Process on one convolver, not both.
  void AccumulateSpectrum(const float* input, float* spectrum, float scale);

  size_t block_size;
  size_t filter_length;
  size_t num_partitions;
  size_t fft_size;
  size_t output_index = 0;
  size_t ring_front = 0;
  std::vector<AlignedFloatVector> kernel_spectra;
  std::vector<AlignedFloatVector> outputs;
  std::vector<AlignedFloatVector> input_spectra;
  AlignedFloatVector accumulator;
  AlignedFloatVector kernel_block;
  std::shared_ptr<FftManager> fft;
};

}  // namespace avs3renderer
