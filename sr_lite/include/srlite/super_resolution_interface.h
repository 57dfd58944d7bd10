// libsrlite: doubles the width and height of a video frame held in an
// OpenGL ES texture, with a small network on the GPU delegate. Every call
// must be made on the thread whose current EGL context owns the textures.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Which of the two networks the caller wants: 0 the main one, 1 the cheaper
// ("degrade") one. Other values behave as 0.
enum NetType : int32_t {
  kNetMain = 0,
  kNetDegrade = 1,
};

// One frame's request and answer; the caller zero-fills it for every call.
struct TextureInput {
  int32_t in_w;               // frame width in pixels
  int32_t in_h;               // frame height in pixels
  uint32_t in_tex;            // GL_TEXTURE_2D holding the frame
  uint32_t out_tex;           // texture to show
  int32_t out_w;              // its width
  int32_t out_h;              // its height
  double read_texture_ms;     // the two input passes and the read-back request
  double function_ms;         // the network stage
  double write_texture_ms;    // the output upload and the combine pass
};

class SuperResolutionInterface {
 public:
  virtual ~SuperResolutionInterface() = default;
  virtual int GetSupportFormat() = 0;
  virtual int SelectNetType(NetType type) = 0;
  virtual int Init(std::string path) = 0;
  virtual int Clear() = 0;
  virtual int ProcessDataTex(TextureInput* request) = 0;
  virtual int SetFrameStatus() = 0;
  virtual int GetDeviceType() = 0;

  // A new, uninitialised processor; the caller owns it.
  static SuperResolutionInterface* Create();
};

// Serialises the start of background network reshapes of all processors.
extern std::mutex mtx;
