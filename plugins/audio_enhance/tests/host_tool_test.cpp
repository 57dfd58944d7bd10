// orvia-host filter on audio files: a WAV in, a WAV out that one can listen
// to, through each audio filter with its options on the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvia_test/tree_paths.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Where this build and its source tree keep them.
const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kZelPlugin = orvia_test::buildPath(ZEL_PLUGIN);
const std::string kEnhancePlugin = orvia_test::buildPath(ENHANCE_PLUGIN);

namespace fs = std::filesystem;

// Copies the bytes as they lie in memory. WAV fields are little-endian, so this and put16 depend
// on a little-endian machine.
void put32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

// 16-bit PCM WAV written by hand from the RIFF layout.
void writeWav(const fs::path& path, int channels, int rate, const std::vector<int16_t>& samples) {
    std::ofstream f(path, std::ios::binary);
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    // The 36 counts what follows the RIFF size field apart from the samples: 4 for "WAVE", 24 for
    // the format chunk and 8 for the data header. A second of mono at 48000 Hz has 96000 data
    // bytes, giving 96036. The 16 is the format chunk's length and the 1 means PCM.
    f.write("RIFF", 4), put32(f, 36 + bytes), f.write("WAVEfmt ", 8), put32(f, 16), put16(f, 1);
    // Byte rate and block size follow from two bytes per sample: stereo at 44100 Hz gives 176400
    // and 4.
    put16(f, channels), put32(f, rate), put32(f, rate * channels * 2), put16(f, channels * 2), put16(f, 16);
    f.write("data", 4), put32(f, bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// One plane per channel, with samples scaled so that full scale is 1. Zero channels means the file
// could not be opened, which is why tests check the count before touching a plane.
struct Audio {
    int channels = 0, rate = 0;
    std::vector<std::vector<double>> planes;
};

// Decoded with FFmpeg, whatever the sample format.
Audio readAudio(const fs::path& path) {
    Audio a;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return a;
    avformat_find_stream_info(fmt, nullptr);
    // Takes the first stream to be the audio, which holds for the WAV files used here.
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
    avcodec_open2(ctx, codec, nullptr);
    a.channels = ctx->ch_layout.nb_channels;
    a.rate = ctx->sample_rate;
    a.planes.resize(a.channels);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // A packet may yield no frame or several, so frames are taken until the decoder reports that
    // it has no more for now. Only packed float and 16-bit samples are read; another format would
    // show up as silence.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < a.channels; ++c) {
                    double v = 0;
                    if (frame->format == AV_SAMPLE_FMT_FLT) v = reinterpret_cast<float*>(frame->data[0])[i * a.channels + c];
                    if (frame->format == AV_SAMPLE_FMT_S16) v = reinterpret_cast<int16_t*>(frame->data[0])[i * a.channels + c] / 32768.0;
                    a.planes[c].push_back(v);
                }
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain();
    }
    // A null packet tells the decoder that the input has ended, so that it hands out frames it
    // still holds.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return a;
}

// A sum, not a mean, so ratios make sense only between signals of about the same length. `from`
// skips the start, where a filter is still settling.
double energy(const std::vector<double>& v, size_t from = 0) {
    double e = 0;
    for (size_t i = from; i < v.size(); ++i) e += v[i] * v[i];
    return e;
}

// The process id in the directory name keeps test programs running at the same time apart.
struct Tool : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orvia_audio_tool_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The command goes through a shell, so arguments are split at spaces. Each run overwrites
    // stderr.txt, and errors() thus shows the latest run only. The result is the tool's exit code,
    // or -1 if it did not exit normally, for example when killed by a signal.
    int run(const std::string& args) {
        std::string cmd = kTool + " filter " + args + " 2>" + (dir / "stderr.txt").string();
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string errors() const {
        std::ifstream f(dir / "stderr.txt");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // `n` counts values over all channels, and both -amp and amp can occur. The fixed seed makes
    // each run use the same signal.
    std::vector<int16_t> noise(size_t n, int amp, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> u(-amp, amp);
        std::vector<int16_t> v(n);
        for (auto& s : v) s = static_cast<int16_t>(u(rng));
        return v;
    }
};

TEST_F(Tool, SpatialFilterTurnsTheHead) {
    writeWav(dir / "mono.wav", 1, 48000, noise(48000, 8000, 1));
    ASSERT_EQ(run(std::string("-p ") + kZelPlugin + " -f zel --yaw 90 " + (dir / "mono.wav").string() + " " +
                  (dir / "out.wav").string()),
              0);
    Audio out = readAudio(dir / "out.wav");
    ASSERT_EQ(out.channels, 2);
    EXPECT_EQ(out.rate, 48000);
    // The tool may come out somewhat short of the 48000 samples put in, but not by more than 8000.
    EXPECT_GE(out.planes[0].size(), 40000u);
    // The head turned right: the front source is on the left.
    EXPECT_GT(10 * std::log10(energy(out.planes[0], 4800) / energy(out.planes[1], 4800)), 4.0);
    EXPECT_EQ(errors().find("invalid_performance"), std::string::npos);
}

TEST_F(Tool, NormalizerRaisesAQuietFile) {
    // Two seconds of stereo at up to 300. Ten times louder, which is 20 dB, still stays near 3000,
    // far from full scale.
    auto quiet = noise(2 * 48000 * 2, 300, 2);
    writeWav(dir / "quiet.wav", 2, 48000, quiet);
    ASSERT_EQ(run(std::string("-p ") + kEnhancePlugin + " -f audioEnhance --effect normalizer " +
                  (dir / "quiet.wav").string() + " " + (dir / "loud.wav").string()),
              0);
    Audio in = readAudio(dir / "quiet.wav"), out = readAudio(dir / "loud.wav");
    ASSERT_EQ(out.channels, 2);
    // 20 dB up (less the limiters' idle gain), after the normaliser's latency.
    const double gainDb = 10 * std::log10(energy(out.planes[0], 48000) / energy(in.planes[0], 48000));
    // 20 dB is 100 times the energy, and the 0.3 dB allowed is about 7 percent of it. The first
    // second is not counted.
    EXPECT_NEAR(gainDb, 20.0, 0.3);
}

TEST_F(Tool, SurroundAndBadEffectNames) {
    writeWav(dir / "st.wav", 2, 44100, noise(2 * 44100, 5000, 3));
    EXPECT_EQ(run(std::string("-p ") + kEnhancePlugin + " -f audioEnhance --effect megabass --mode 2 " +
                  (dir / "st.wav").string() + " " + (dir / "bass.wav").string()),
              0);
    Audio out = readAudio(dir / "bass.wav");
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.rate, 44100);
    // The exit code tells the causes apart: 1 for an effect name the filter does not know, 3 for a
    // filter that is not found.
    EXPECT_EQ(run(std::string("-p ") + kEnhancePlugin + " -f audioEnhance --effect loud " + (dir / "st.wav").string() +
                  " " + (dir / "x.wav").string()),
              1);
    EXPECT_EQ(run(std::string("-p ") + kEnhancePlugin + " -f nothing " + (dir / "st.wav").string() + " " +
                  (dir / "x.wav").string()),
              3);
}

}  // namespace
