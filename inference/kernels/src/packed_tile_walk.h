// The walk of a packed matrix product, shared by the portable and the NEON
// kernels: E pixels against every 8-column block of B (two C4 output blocks
// per B block, one for an odd last block), and a partial tile split into
// pieces of 8, 4 and 1 pixels. `Tile::template block<E>` does the
// arithmetic of one B block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hnq::packed_tile {

template <class Tile, int E>
inline void allChannels(float* C, const float* A, size_t aStride, const float* B, const size_t* parameter,
                        const float* post, const float* bias) {
  const size_t l = parameter[1];
  const size_t h = parameter[2];
  const size_t cStride = parameter[3] / sizeof(float);
  const size_t bExtra = parameter[5] / sizeof(float);
  const size_t hC4 = (h + 3) / 4;
  for (size_t z = 0; z < hC4; z += 2) {
    const bool pair = z + 1 < hC4;
    Tile::template block<E>(C + z * cStride, C + (z + 1) * cStride, A, aStride, B, l, post,
                            bias != nullptr ? bias + z * 4 : nullptr, pair);
    B += l * 8 + bExtra;
  }
}

template <class Tile>
inline void partial(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                    const float* post, const float* bias) {
  const size_t aStride = parameter[0] / sizeof(float);
  size_t done = 0;
  while (eSize - done >= 8) {
    allChannels<Tile, 8>(C + done * 4, A + done, aStride, B, parameter, post, bias);
    done += 8;
  }
  if (eSize - done >= 4) {
    allChannels<Tile, 4>(C + done * 4, A + done, aStride, B, parameter, post, bias);
    done += 4;
  }
  while (done < eSize) {
    allChannels<Tile, 1>(C + done * 4, A + done, aStride, B, parameter, post, bias);
    done += 1;
  }
}

// The sparse product: whole groups of eP pixels (the tile width), then the
// rest of the last tile in one group (the lanes past it are computed and not
// stored). `Group::template run<BS>` does one group against every stored
// weight.
template <class Group, int BS>
inline void sparse(float* C, const float* A, const float* values, size_t eSize, const size_t* parameter,
                   const float* post, const float* bias, const int32_t* nnz, const int32_t* deltas) {
  const size_t eP = parameter[0] / sizeof(float);
  const size_t l = parameter[1];
  const size_t h = parameter[2];
  const size_t cStride = parameter[3] / sizeof(float);
  size_t done = 0;
  while (eSize - done >= eP) {
    Group::template run<BS>(C + done * 4, A, values, int(eP), h, cStride, post, bias, nnz, deltas);
    A += eP * l;
    done += eP;
  }
  if (done < eSize)
    Group::template run<BS>(C + done * 4, A, values, int(eSize - done), h, cStride, post, bias, nnz, deltas);
}

}  // namespace hnq::packed_tile
