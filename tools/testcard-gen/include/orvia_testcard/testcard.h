// The test card: the picture the host tool's "sr" command uses when it is given
// none. Drawn with integer arithmetic only, so it is the same on every machine
// and compiler. Its parts show what an upscaler does to a picture: colour bars
// and a grey ramp (tones), a stripe sweep and checkerboards from one to four
// pixels (fine detail), rings and diagonals (edges at every angle), a grid and a
// frame (straight edges), all fully opaque.
#pragma once

#include "orvia_testcard/rgba_image.h"

namespace orvia_testcard {

// The size of the built-in picture: a frame size the super-resolution filter
// works on (it passes 1280 x 720 and above through).
constexpr int kDefaultWidth = 960;
constexpr int kDefaultHeight = 540;

// Draws the card at any size from 16 x 16 up; smaller sizes give an empty
// image.
RgbaImage drawTestCard(int width = kDefaultWidth, int height = kDefaultHeight);

}  // namespace orvia_testcard
