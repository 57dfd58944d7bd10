// The enhancement filter's half of the audio fuzz target.
#include <string>

#include <orvia_host/filterPrototype.h>

#include "audio_enhance_filter.h"

// The filter is built afresh for each input, so no option carries over to the next one.
void fuzzEnhanceOptions(int kind, const std::string& text) {
    IZTFrame::audioInfo format;
    Orvia::audioEnhanceFilter f(format, format, false);
    if (kind == 0) {
        f.setOption(filterPrototype::FILTER_OPTION, text, "");
        return;
    }
    // Text "25\n2" sets rate "25" and speed "2"; without a newline the whole text is the rate and
    // no speed is set.
    const size_t cut = text.find('\n');
    f.setOption(filterPrototype::VIDEO_FPS_OPTION, text.substr(0, cut), "");
    if (cut != std::string::npos) f.setOption(filterPrototype::PLAYER_SPEED_OPTION, text.substr(cut + 1), "");
    f.isOverFps();
    f.setInvalid(false);
    f.isOverFps();
}
