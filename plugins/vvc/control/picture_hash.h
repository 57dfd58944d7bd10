// Decoded picture hash check: MD5, CRC and checksum of every colour plane of a
// finished picture, compared with the decoded picture hash SEI message that
// came with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vvc {

// One plane as the hash reads it: sample (x, y) lies at
// origin + (x - shiftX + (y - shiftY) * stride) * bytesPerSample.
struct PictureHashPlane {
  const uint8_t* origin = nullptr;
  int32_t stride = 0;  // in samples
  int32_t shiftX = 0, shiftY = 0;
  uint32_t width = 0, height = 0;
};

// The three planes (Y, Cb, Cr) of a 4:2:0 picture.
struct PictureHashPicture {
  PictureHashPlane planes[3];
  uint8_t bytesPerSample = 1;  // 1 or 2 (little-endian 16-bit words)
};

// The planes of a decoded picture record: the whole decoded picture, chroma
// at half size, each plane displaced by its ALF shift.
template <class Picture>
PictureHashPicture pictureHashViewOf(const Picture& picture) {
  PictureHashPicture view;
  view.bytesPerSample = picture.bytesPerSample;
  const uint8_t* origins[3] = {reinterpret_cast<const uint8_t*>(picture.lumaOrigin),
                               reinterpret_cast<const uint8_t*>(picture.cbOrigin),
                               reinterpret_cast<const uint8_t*>(picture.crOrigin)};
  const int32_t strides[3] = {picture.lumaStride, picture.cbStride, picture.crStride};
  for (int c = 0; c < 3; ++c) {
    PictureHashPlane& plane = view.planes[c];
    plane.origin = origins[c];
    plane.stride = strides[c];
    plane.shiftX = c == 0 ? picture.lumaAlfShift[0] : picture.chromaAlfShift[0];
    plane.shiftY = c == 0 ? picture.lumaAlfShift[1] : picture.chromaAlfShift[1];
    plane.width = c == 0 ? picture.width : picture.width / 2;
    plane.height = c == 0 ? picture.height : picture.height / 2;
  }
  return view;
}

// Appends the 16-byte MD5 of each plane (Y, Cb, Cr).
void computePictureMd5(const PictureHashPicture& picture, std::vector<uint8_t>* out,
                       int bitDepthLuma, int bitDepthChroma);
// Appends the plane's 16-bit CRC (2 bytes, most significant first).
void computePictureCrc(const PictureHashPlane& plane, int bytesPerSample, int bitDepth,
                       std::vector<uint8_t>* out);
// Appends the plane's 32-bit checksum (4 bytes, most significant first).
void computePictureChecksum(const PictureHashPlane& plane, int bytesPerSample, int bitDepth,
                            std::vector<uint8_t>* out);

// Lowercase hex, two digits per byte, a comma before every byte whose index is
// a non-zero multiple of groupSize (0: no commas; -1: before every byte but
// the first).
std::string hashToHex(const std::vector<uint8_t>& bytes, int groupSize);

// Hashes the picture with the method of hashType (0 MD5, 1 CRC, 2 checksum)
// and compares with the received bytes; received == nullptr means the picture
// came without a hash message. Logs the result at logLevel; returns 1 on a
// mismatch, else 0.
int checkPictureHash(const PictureHashPicture& picture, int hashType,
                     const std::vector<uint8_t>* received, int bitDepthLuma, int bitDepthChroma,
                     int logLevel);

// The same for a decoded picture hash SEI message record (or null).
template <class HashSei>
int checkPictureHash(const PictureHashPicture& picture, const HashSei* sei, int bitDepthLuma,
                     int bitDepthChroma, int logLevel) {
  if (sei == nullptr) {
    return checkPictureHash(picture, 0, nullptr, bitDepthLuma, bitDepthChroma, logLevel);
  }
  return checkPictureHash(picture, sei->dph_sei_hash_type, &sei->hash, bitDepthLuma,
                          bitDepthChroma, logLevel);
}

}  // namespace vvc
