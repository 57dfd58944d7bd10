#include "orvia_testcard/testcard.h"

#include <cstdint>

namespace orvia_testcard {
namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// The classic eight bars at 75 %: white, yellow, cyan, green, magenta, red,
// blue, and a near black.
constexpr Rgb kBars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};

Rgb grey(int v) {
    const auto g = static_cast<uint8_t>(v);
    return {g, g, g};
}

Rgb alternate(int index) { return index % 2 == 0 ? kWhite : kBlack; }

// The lower quarter: four patches of fine detail.
Rgb detail(int x, int y, int width) {
    const int patch = x * 4 / width;
    switch (patch) {
        case 0: return alternate(x + y);              // 1-pixel checkerboard
        case 1: return alternate(x / 2 + y / 2);      // 2-pixel checkerboard
        case 2: return alternate(x / 4 + y / 4);      // 4-pixel checkerboard
        default: return alternate((x + y) / 3 + ((x - y + 3 * width) / 5) % 2);  // diagonals
    }
}

// Stripes that widen from 1 to 8 pixels across the picture in eight steps.
Rgb sweep(int x, int width) {
    const int step = x * 8 / width;
    const int start = (step * width + 7) / 8;
    return alternate((x - start) / (step + 1));
}

Rgb background(int x, int y, int width, int height) {
    if (y < height / 2) return kBars[x * 8 / width];
    if (y < height * 5 / 8) return grey(width > 1 ? x * 255 / (width - 1) : 0);
    if (y < height * 3 / 4) return sweep(x, width);
    return detail(x, y, width);
}

}  // namespace

RgbaImage drawTestCard(int width, int height) {
    RgbaImage image;
    if (width < 16 || height < 16) return image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<size_t>(width) * height * 4);

    // Rings whose spacing narrows outwards (a zone plate in black and white)
    // over the bars, centred in the upper half.
    const int64_t cx = width / 2, cy = height / 4;
    const int64_t radius = (height < width ? height : width) / 5;
    const int64_t radius2 = radius * radius;
    const int border = width >= 64 && height >= 64 ? 2 : 1;

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgb c = background(x, y, width, height);
            const int64_t dx = x - cx, dy = y - cy;
            const int64_t r2 = dx * dx + dy * dy;
            if (r2 < radius2) c = alternate(static_cast<int>(r2 * 24 / radius2));
            if (x < border || y < border || x >= width - border || y >= height - border) c = kWhite;
            uint8_t* p = image.pixel(x, y);
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = 255;
        }
    }
    return image;
}

}  // namespace orvia_testcard
