/*
 * Convolves a stream with a long kernel by cutting both into blocks, multiplying their spectra
 * partition by partition and overlapping consecutive inverse transforms. SetKernel fills the
 * partition spectra; Process and AccumulateSpectrum then each push one block into the same ring of
 * input spectra. Process also does the inverse transform and the overlap, while AccumulateSpectrum
 * leaves both to its caller.
 */
#include "static_convolver.h"

#include <algorithm>
#include <utility>

#include "pffft.h"

namespace avs3renderer {

// The kernel length is rounded up to whole blocks, and an empty kernel still gets one: with block
// 256, a length of 600 gives filter_length 768 and 3 partitions. The manager is moved into fft
// last, after its fft_size has been read.
StaticConvolver::StaticConvolver(size_t block, size_t kernel_length, std::shared_ptr<FftManager> manager)
    : block_size(block),
      filter_length(kernel_length == 0 ? block : (kernel_length + block - 1) / block * block),
      num_partitions(filter_length / block),
      fft_size(manager->fft_size),
      kernel_spectra(num_partitions, AlignedFloatVector(fft_size, 0.0f)),
      outputs(2, AlignedFloatVector(fft_size, 0.0f)),
      input_spectra(num_partitions, AlignedFloatVector(fft_size, 0.0f)),
      accumulator(fft_size, 0.0f),
      kernel_block(block, 0.0f),
      fft(std::move(manager)) {}

StaticConvolver::StaticConvolver(size_t block, size_t kernel_length)
    : StaticConvolver(block, kernel_length, std::make_shared<FftManager>(block)) {}

void StaticConvolver::SetKernel(const float* kernel, size_t length) {
  for (size_t p = 0; p < num_partitions; ++p) {
    const size_t start = p * block_size;
    // Partitions past the end of the kernel get n = 0 and become all zeros; samples beyond
    // filter_length are ignored.
    const size_t n = start < length ? std::min(block_size, length - start) : 0;
    std::copy(kernel + start, kernel + start + n, kernel_block.begin());
    std::fill(kernel_block.begin() + static_cast<std::ptrdiff_t>(n), kernel_block.end(), 0.0f);
    fft->FreqFromTimeDomain(kernel_block.data(), kernel_spectra[p].data(), static_cast<int>(block_size));
  }
}

void StaticConvolver::Process(const float* input, float* output) {
  output_index = 1 - output_index;
  // The ring steps backwards, so ring_front + p is the block from p calls ago; with 3 partitions
  // it runs 0, 2, 1, 0.
  ring_front = (ring_front + num_partitions - 1) % num_partitions;
  std::fill(accumulator.begin(), accumulator.end(), 0.0f);
  fft->FreqFromTimeDomain(input, input_spectra[ring_front].data(), static_cast<int>(block_size));
  // The newest input meets partition 0, the block before it partition 1, ...
  for (size_t p = 0; p < num_partitions; ++p) {
    fft->FreqDomainConvolution(input_spectra[(ring_front + p) % num_partitions].data(),
                               kernel_spectra[p].data(), accumulator.data());
  }
  AlignedFloatVector& current = outputs[output_index];
  fft->TimeFromFreqDomain(accumulator.data(), current.data(), static_cast<int>(fft_size));
  // This block's result plus the previous block's tail (N >= 2B: no wrap).
  const float* tail = outputs[1 - output_index].data() + block_size;
  const float* head = current.data();
  for (size_t i = 0; i < block_size; ++i) output[i] = head[i] + tail[i];
}

void StaticConvolver::AccumulateSpectrum(const float* input, float* spectrum, float scale) {
  ring_front = (ring_front + num_partitions - 1) % num_partitions;
  fft->FreqFromTimeDomain(input, input_spectra[ring_front].data(), static_cast<int>(block_size));
  const float scaling = scale * fft->inverse_fft_scale;
  for (size_t p = 0; p < num_partitions; ++p) {
    pffft_zconvolve_accumulate(fft->setup, input_spectra[(ring_front + p) % num_partitions].data(),
                               kernel_spectra[p].data(), spectrum, scaling);
  }
}

}  // namespace avs3renderer
