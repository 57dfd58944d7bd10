// Sources of the three GL programs.
#pragma once

namespace srlite::shaders {

extern const char* const kVertex;
// Four luma values of neighbouring pixels per texel (video levels).
extern const char* const kLumaFragment;
// Chroma differences: colour minus 1.164 x luma, per pixel.
extern const char* const kChromaFragment;
// Colour = chroma differences + the network's luma picked by the mask.
extern const char* const kCombineFragment;

}  // namespace srlite::shaders
