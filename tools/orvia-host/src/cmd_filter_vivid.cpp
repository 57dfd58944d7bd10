/*
 * Cuts plain multichannel audio into blocks that each carry an AVS3 metadata record, and rotates
 * the positions in records that arrive with decoded frames. The first frame given to add() fixes
 * the sample format, channel count, rate and record for the whole run. Samples then go through a
 * FIFO, and block() makes the labelled frame that each 1024 of them are read into. finish() has to
 * follow the last add(), or the samples still short of a block are lost. Both uses share one
 * rotation: turn() makes a vector of two angles, turnVector() rotates it, and turn() reads the
 * angles back.
 */
#include "cmd_filter_vivid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "avs3_metadata_record.h"

namespace orvia_host {
namespace {

constexpr int kBlock = 1024;  // the AVS3 frame length

// Where a loudspeaker of FFmpeg's channel names stands: azimuth (positive to
// the left) and elevation in degrees.
void speakerOf(AVChannel channel, float* azimuth, float* elevation) {
    struct Place {
        AVChannel channel;
        float azimuth, elevation;
    };
    static const Place kPlaces[] = {
        {AV_CHAN_FRONT_LEFT, 30, 0},        {AV_CHAN_FRONT_RIGHT, -30, 0},      {AV_CHAN_FRONT_CENTER, 0, 0},
        {AV_CHAN_LOW_FREQUENCY, 0, -30},    {AV_CHAN_BACK_LEFT, 135, 0},        {AV_CHAN_BACK_RIGHT, -135, 0},
        {AV_CHAN_FRONT_LEFT_OF_CENTER, 15, 0}, {AV_CHAN_FRONT_RIGHT_OF_CENTER, -15, 0},
        {AV_CHAN_BACK_CENTER, 180, 0},      {AV_CHAN_SIDE_LEFT, 90, 0},         {AV_CHAN_SIDE_RIGHT, -90, 0},
        {AV_CHAN_TOP_CENTER, 0, 90},        {AV_CHAN_TOP_FRONT_LEFT, 30, 45},   {AV_CHAN_TOP_FRONT_CENTER, 0, 45},
        {AV_CHAN_TOP_FRONT_RIGHT, -30, 45}, {AV_CHAN_TOP_BACK_LEFT, 135, 45},   {AV_CHAN_TOP_BACK_CENTER, 180, 45},
        {AV_CHAN_TOP_BACK_RIGHT, -135, 45}, {AV_CHAN_TOP_SIDE_LEFT, 90, 45},    {AV_CHAN_TOP_SIDE_RIGHT, -90, 45},
        {AV_CHAN_WIDE_LEFT, 60, 0},         {AV_CHAN_WIDE_RIGHT, -60, 0},       {AV_CHAN_LOW_FREQUENCY_2, 0, -30},
    };
    *azimuth = 0, *elevation = 0;
    // A channel the table does not hold, AV_CHAN_NONE among them, keeps the 0, 0 set above and is
    // placed straight ahead.
    for (const Place& p : kPlaces) {
        if (p.channel == channel) {
            *azimuth = p.azimuth, *elevation = p.elevation;
            return;
        }
    }
}

// A vector in the renderer's frame (x left, y up, z front) turned by the head
// orientation.
void turnVector(float yaw, float pitch, float roll, double v[3]) {
    // Yaw turns about y, then pitch about x, then roll about z, each applied to the result of the
    // one before; with two or more angles set, another order would give another direction. A
    // rotation keeps the vector's length, so an object's distance does not change.
    const double d2r = M_PI / 180.0;
    const double x = v[0], y = v[1], z = v[2];
    const double cy = std::cos(yaw * d2r), sy = std::sin(yaw * d2r);
    // With yaw 30, straight ahead (0, 0, 1) becomes (0.5, 0, 0.87), which is 30 degrees to the
    // left.
    double x1 = x * cy + z * sy, z1 = -x * sy + z * cy;
    const double cp = std::cos(pitch * d2r), sp = std::sin(pitch * d2r);
    double y1 = y * cp + z1 * sp, z2 = -y * sp + z1 * cp;
    const double cr = std::cos(roll * d2r), sr = std::sin(roll * d2r);
    double x2 = x1 * cr - y1 * sr, y2 = x1 * sr + y1 * cr;
    v[0] = x2, v[1] = y2, v[2] = z2;
}

// A direction turned by the head orientation, back in azimuth and elevation.
void turn(float yaw, float pitch, float roll, float* azimuth, float* elevation) {
    const double d2r = M_PI / 180.0;
    const double a = *azimuth * d2r, e = *elevation * d2r;
    // A unit vector: azimuth 30, elevation 0 gives (0.5, 0, 0.87). Yaw 30 turns it to (0.87, 0,
    // 0.5), and atan2 reads back azimuth 60. Results wrap at 180: a speaker at 180 with yaw 30
    // comes back as -150. The clamp before asin is there because rounding can leave y just beyond
    // 1, where asin gives NaN.
    double v[3] = {std::cos(e) * std::sin(a), std::sin(e), std::cos(e) * std::cos(a)};
    turnVector(yaw, pitch, roll, v);
    *azimuth = static_cast<float>(std::atan2(v[0], v[2]) / d2r);
    *elevation = static_cast<float>(std::asin(std::fmax(-1.0, std::fmin(1.0, v[1]))) / d2r);
}

}  // namespace

bool isVividFilter(const std::string& name) { return name == "vivid"; }

VividFeeder::VividFeeder(float y, float p, float r) : yaw(y), pitch(p), roll(r) {}

VividFeeder::~VividFeeder() {
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&layoutOf);
}

// Runs from add() while there is no FIFO yet. A refused channel count returns before anything is
// allocated; the limit also bounds the index into the record's channelFormats below.
bool VividFeeder::start(const AVFrame* first, std::string* error) {
    const int channels = first->ch_layout.nb_channels;
    if (channels < 1 || channels > AVS3_MD_MAX_CHANNEL_FORMATS) {
        *error = "the vivid filter takes 1 to 32 channels";
        return false;
    }
    // Room for 4096 samples per channel to begin with; av_audio_fifo_write enlarges the FIFO when
    // a frame needs more.
    fifo = av_audio_fifo_alloc(static_cast<AVSampleFormat>(first->format), channels, 4 * kBlock);
    layoutOf = av_frame_alloc();
    // The filter converts what it takes to the usual layout of the channel
    // count and remixes any other layout on the way: a quad file's back pair
    // would be folded into the back centre of 4.0 and heard at the channel
    // the record puts at the back right. Blocks are labelled with the usual
    // layout, so the conversion moves no sample between channels, and the
    // record places every channel at the loudspeaker of the file's own layout.
    if (!fifo || !layoutOf) {
        *error = "out of memory";
        return false;
    }
    av_channel_layout_default(&layoutOf->ch_layout, channels);
    layoutOf->format = first->format;
    layoutOf->sample_rate = first->sample_rate;
    // One programme playing one content, whose object is one bed of custom
    // loudspeaker positions: channel c at its speaker, turned by the head.
    record.assign(sizeof(Avs3MetaDataStructure), 0);
    // The record is built in place in the zeroed bytes, so what is not set here stays 0,
    // hasDynamicMetadata included. The parts refer to each other by number: the content names
    // object 1, the object names pack 1, and the pack names channels by their index from 0.
    auto* md = reinterpret_cast<Avs3MetaDataStructure*>(record.data());
    md->hasStaticMetadata = 1;
    md->programme.numContentRefs = 1;
    md->numContents = 1;
    md->contents[0].numObjectRefs = 1;
    md->contents[0].objectRefs[0] = 1;
    md->numObjects = 1;
    md->objects[0].objectId = 1;
    md->objects[0].numPackRefs = 1;
    md->objects[0].packRefs[0] = 1;
    md->numPackFormats = 1;
    AudioPackFormat& pack = md->packFormats[0];
    pack.packId = 1;
    pack.packType = AVS3_PACK_DIRECT_SPEAKERS;
    // The value that marks a bed with positions of its own; turnDecodedScene() tests for the same
    // one before it turns a bed.
    pack.layoutIndex = 63;
    pack.numChannelRefs = static_cast<int16_t>(channels);
    md->numChannelFormats = static_cast<int16_t>(channels);
    for (int c = 0; c < channels; ++c) {
        pack.channelRefs[c] = static_cast<int16_t>(c);
        AudioChannelFormat& ch = md->channelFormats[c];
        ch.channelIndex = static_cast<int16_t>(c);
        float azimuth = 0, elevation = 0;
        // The speaker is looked up in the file's layout, not in layoutOf, because sample plane or
        // slot c belongs to the c-th channel of that layout.
        speakerOf(av_channel_layout_channel_from_index(&first->ch_layout, static_cast<unsigned>(c)), &azimuth,
                  &elevation);
        turn(yaw, pitch, roll, &azimuth, &elevation);
        ch.speakerPosition[0] = azimuth;
        ch.speakerPosition[1] = elevation;
        ch.speakerPosition[2] = 1.0f;
    }
    return true;
}

// Returns a silent block with its own copy of the record, owned by the caller, or null with a
// message. The format, layout and sample count must be set before av_frame_get_buffer, which sizes
// the planes from them.
AVFrame* VividFeeder::block(std::string* error) {
    AVFrame* f = av_frame_alloc();
    if (f && av_channel_layout_copy(&f->ch_layout, &layoutOf->ch_layout) >= 0) {
        f->format = layoutOf->format;
        f->sample_rate = layoutOf->sample_rate;
        f->nb_samples = kBlock;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        f->channels = f->ch_layout.nb_channels;
        f->channel_layout = f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f->ch_layout.u.mask : 0;
#pragma GCC diagnostic pop
        fitLayoutForFilter(f);
        f->opaque_ref = av_buffer_alloc(record.size());
        if (av_frame_get_buffer(f, 0) >= 0 && f->opaque_ref) {
            std::memcpy(f->opaque_ref->data, record.data(), record.size());
            // finish() may overwrite only the start of the block; the silence written here is its
            // padding.
            av_samples_set_silence(f->extended_data, 0, kBlock, f->ch_layout.nb_channels,
                                   static_cast<AVSampleFormat>(f->format));
            // Timestamps count samples, so blocks get 0, 1024, 2048 and so on. The counter moves
            // only when a block is really handed out.
            f->pts = pts;
            pts += kBlock;
            return f;
        }
    }
    av_frame_free(&f);
    *error = "out of memory";
    return nullptr;
}

// `frame` is freed on every path, also on failure. Blocks appended before a failure stay in
// `blocks` and remain the caller's to free.
bool VividFeeder::add(AVFrame* frame, std::vector<AVFrame*>* blocks, std::string* error) {
    if (!fifo && !start(frame, error)) {
        av_frame_free(&frame);
        return false;
    }
    // The FIFO and the record were made for the first frame's format, so a later frame must match
    // it.
    if (frame->format != layoutOf->format || frame->ch_layout.nb_channels != layoutOf->ch_layout.nb_channels ||
        frame->sample_rate != layoutOf->sample_rate) {
        av_frame_free(&frame);
        *error = "the input changes its format mid-way";
        return false;
    }
    const int written = av_audio_fifo_write(fifo, reinterpret_cast<void**>(frame->extended_data), frame->nb_samples);
    av_frame_free(&frame);
    if (written < 0) {
        *error = "out of memory";
        return false;
    }
    // One frame may complete several blocks or none: 2500 samples into an empty FIFO give two
    // blocks and leave 452 for the next call.
    while (av_audio_fifo_size(fifo) >= kBlock) {
        AVFrame* b = block(error);
        if (!b) return false;
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(b->extended_data), kBlock);
        blocks->push_back(b);
    }
    return true;
}

bool VividFeeder::finish(std::vector<AVFrame*>* blocks, std::string* error) {
    // Without any input, or when the samples came out in whole blocks, there is nothing to pad and
    // no block is added. A rest of 452 samples gives one block ending in 572 samples of silence.
    if (!fifo || av_audio_fifo_size(fifo) == 0) return true;
    AVFrame* b = block(error);
    if (!b) return false;
    av_audio_fifo_read(fifo, reinterpret_cast<void**>(b->extended_data), av_audio_fifo_size(fifo));
    blocks->push_back(b);
    return true;
}

void fitLayoutForFilter(AVFrame* frame) {
    // Bits 0 to 30 pass unchanged: the mask of 7.1, 0x63F, shifted right by 31 is 0. Layouts that
    // are not native have no mask to misread.
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_NATIVE || (frame->ch_layout.u.mask >> 31) == 0) return;
    // Saved first, because the uninit below clears the layout together with its count.
    const int channels = frame->ch_layout.nb_channels;
    av_channel_layout_uninit(&frame->ch_layout);
    frame->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    frame->ch_layout.nb_channels = channels;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    frame->channels = channels;
    frame->channel_layout = 0;
#pragma GCC diagnostic pop
}

bool describesScene(const AVFrame* frame) {
    // The size is checked before the cast, so a shorter buffer is never read as a record.
    if (!frame->opaque_ref || frame->opaque_ref->size < sizeof(Avs3MetaDataStructure)) return false;
    return reinterpret_cast<const Avs3MetaDataStructure*>(frame->opaque_ref->data)->hasStaticMetadata == 1;
}

// Changes the positions in place, so a second call on the same frame would turn them again. A
// frame without a record, or angles that are all 0, succeeds untouched.
bool turnDecodedScene(AVFrame* frame, float yaw, float pitch, float roll, std::string* error) {
    if (!frame->opaque_ref || frame->opaque_ref->size < sizeof(Avs3MetaDataStructure) ||
        (yaw == 0.0f && pitch == 0.0f && roll == 0.0f))
        return true;
    // Other references may share the record's buffer; this gives the frame its own copy if so. The
    // data can move, so `md` is taken only afterwards.
    if (av_buffer_make_writable(&frame->opaque_ref) < 0) {
        *error = "out of memory";
        return false;
    }
    auto* md = reinterpret_cast<Avs3MetaDataStructure*>(frame->opaque_ref->data);
    if (md->hasStaticMetadata) {
        // The counts come from the record itself; clamping them keeps the loops inside its arrays.
        const int packs = std::min<int>(std::max<int>(md->numPackFormats, 0), AVS3_MD_MAX_PACKS);
        const int channels = std::min<int>(std::max<int>(md->numChannelFormats, 0), AVS3_MD_MAX_CHANNEL_FORMATS);
        // All packs are checked before any position changes, so a refused scene is not left half
        // turned.
        for (int p = 0; p < packs; ++p) {
            const AudioPackFormat& pack = md->packFormats[p];
            if (pack.packType == AVS3_PACK_HOA ||
                (pack.packType == AVS3_PACK_DIRECT_SPEAKERS && pack.layoutIndex != 63)) {
                *error = "the head orientation turns objects and beds of loudspeakers at given positions; this "
                         "scene holds a bed of a standard layout or ambisonics (use no --yaw, --pitch or --roll)";
                return false;
            }
        }
        for (int c = 0; c < channels; ++c) {
            AudioChannelFormat& ch = md->channelFormats[c];
            turn(yaw, pitch, roll, &ch.speakerPosition[0], &ch.speakerPosition[1]);
        }
    }
    if (md->hasDynamicMetadata) {
        const int objects = std::min<int>(std::max<int>(md->numDynamicObjects, 0), AVS3_MD_MAX_DYNAMIC_OBJECTS);
        // A skipped object's record holds its last position, as decoded
        // (not turned): it is turned like the others.
        for (int o = 0; o < objects; ++o) {
            DynamicObjectMetadata& d = md->dynamicObjects[o];
            if (d.isCartesian) {
                // The record's x points right; the renderer's left.
                double v[3] = {-d.cartesianPosition[0], d.cartesianPosition[1], d.cartesianPosition[2]};
                // An object at the right, x = 1, enters as (-1, 0, 0); yaw 90 makes it (0, 0, 1),
                // straight ahead.
                turnVector(yaw, pitch, roll, v);
                d.cartesianPosition[0] = static_cast<float>(-v[0]);
                d.cartesianPosition[1] = static_cast<float>(v[1]);
                d.cartesianPosition[2] = static_cast<float>(v[2]);
            } else {
                turn(yaw, pitch, roll, &d.polarPosition[0], &d.polarPosition[1]);
            }
        }
    }
    return true;
}

}  // namespace orvia_host
