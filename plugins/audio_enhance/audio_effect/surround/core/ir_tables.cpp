/*
 * Fills the impulse-response tables during static initialisation by reading the embedded block
 * front to back as little-endian 16-bit taps, so the order and sizes of the take calls are the
 * block's layout.
 */
#include "ir_tables.h"

extern "C" const unsigned char orvia_surround_ir_blob[];
extern "C" const unsigned char orvia_surround_ir_blob_end[];

IrTable StereoSurroundIrSet[4];
IrTable Surround51IrSet[12];
IrTable Surround71IrSet[16];
IrTable BassIrPair[2];
IrTable MegaBassIrSets[84];

namespace {

struct Loader {
    Loader() {
        const unsigned char* p = orvia_surround_ir_blob;
        const unsigned char* end = orvia_surround_ir_blob_end;
        auto take = [&](IrTable& t, size_t taps) {
            t.resize(taps);
            // If the block ends early, the remaining taps keep the zero that resize gave them.
            for (size_t i = 0; i < taps && p + 1 < end; ++i, p += 2)
                t[i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        };
        for (IrTable& t : StereoSurroundIrSet) take(t, 13000);
        for (IrTable& t : Surround51IrSet) take(t, 8544);
        for (IrTable& t : Surround71IrSet) take(t, 8640);
        take(BassIrPair[0], 6000);
        // Copied, not taken: the block holds these 6000 taps once.
        BassIrPair[1] = BassIrPair[0];
        for (IrTable& t : MegaBassIrSets) take(t, 7000);
    }
};
// After the vectors above (same translation unit, constructed in order).
Loader g_loader;

}  // namespace
