// Runs "orvia-host sr" on pictures the tests write and on the built-in test
// card, with the real SR filter plug-in over the real engine. The engine is
// shown a /proc/cpuinfo without half-precision arithmetic, so it
// supports no device and the filter passes the frame through: the tool must say
// so and write the picture unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <orvia_testcard/png_writer.h>
#include <orvia_testcard/testcard.h>

#include "picture_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Where this build and its source tree keep them.
const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kSrPlugin = orvia_test::buildPath(SR_FILTER_PLUGIN);

using orvia_testcard::RgbaImage;

struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// A small picture with every channel varying, alpha included.
RgbaImage pattern(int width, int height) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<uint8_t>(x * 5);
            p[1] = static_cast<uint8_t>(y * 7);
            p[2] = static_cast<uint8_t>((x ^ y) * 3);
            p[3] = static_cast<uint8_t>(255 - (x + y));
        }
    return image;
}

// A grey JPEG: luma rises to the right, chroma neutral.
bool writeGreyJpeg(const std::string& path, int width, int height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->time_base = {1, 25};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 2;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    bool ok = avcodec_open2(c, codec, nullptr) >= 0;
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    f->quality = c->global_quality;
    ok = ok && av_frame_get_buffer(f, 0) >= 0;
    if (ok) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(32 + x * 4);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < height / 2; ++y)
                for (int x = 0; x < width / 2; ++x) f->data[p][y * f->linesize[p] + x] = 128;
        ok = avcodec_send_frame(c, f) >= 0 && avcodec_receive_packet(c, pkt) >= 0;
    }
    if (ok) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pkt->data), pkt->size);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return ok;
}

class SrCommand : public testing::Test {
protected:
    // The test's files carry its name and the process id: the same test may
    // run at the same time in another process (another checkout on the same
    // machine). They are removed when the test ends.
    std::string path(const std::string& name) const {
        std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : test)
            if (ch == '/') ch = '_';
        const std::string file =
            testing::TempDir() + "orvia_host_sr_" + std::to_string(getpid()) + "_" + test + "_" + name;
        files_.insert(file);
        return file;
    }
    void TearDown() override {
        for (const std::string& file : files_) std::remove(file.c_str());
    }
    mutable std::set<std::string> files_;

    ToolRun run(const std::vector<std::string>& args) const {
        std::string cmd = quote(kTool);
        for (const std::string& a : args) cmd += " " + quote(a);
        const std::string out = path("stdout"), err = path("stderr");
        cmd += " >" + quote(out) + " 2>" + quote(err);
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, orvia_test::readFileText(out), orvia_test::readFileText(err)};
    }

    // The output is a PNG of the given size (read from its header, not by the
    // tool's own reader) holding exactly `expected`.
    void expectPng(const std::string& file, const RgbaImage& expected) const {
        const std::string bytes = orvia_test::readFileText(file);
        ASSERT_GE(bytes.size(), 24u) << file;
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        EXPECT_EQ(bigEndian32(bytes, 16), static_cast<uint32_t>(expected.width));
        EXPECT_EQ(bigEndian32(bytes, 20), static_cast<uint32_t>(expected.height));
        RgbaImage got;
        std::string error;
        ASSERT_TRUE(orvia_host::readPicture(file, &got, &error)) << error;
        ASSERT_EQ(got.width, expected.width);
        ASSERT_EQ(got.height, expected.height);
        EXPECT_TRUE(got.rgba == expected.rgba) << "the pixels changed on the way";
    }
};

constexpr const char* kPassThrough = "sr: the engine supports no device here; the frame passed through unchanged";

TEST_F(SrCommand, APngPassesThroughTheFilterUnchangedAndTheToolSaysSo) {
    const RgbaImage picture = pattern(48, 30);
    std::string error;
    ASSERT_TRUE(orvia_testcard::writePng(path("in.png"), picture, &error)) << error;
    const ToolRun r = run({"sr", "-p", kSrPlugin, path("in.png"), "-o", path("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kPassThrough) + " (48x30)\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "upscaled")) << r.out;
    EXPECT_TRUE(contains(r.out, "sr: wrote " + path("out.png") + " (48x30)")) << r.out;
    EXPECT_TRUE(contains(r.err, "filter event: srVideoFilter:is not support this device")) << r.err;
    expectPng(path("out.png"), picture);
}

TEST_F(SrCommand, WithoutInputTheBuiltInTestCardGoesThroughTheDefaultPlugin) {
    // No -p: the tool loads liborvia_plugin_sr_filter.so from its library directory.
    const ToolRun r = run({"sr", "-o", path("card.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "using the built-in test card (960x540)")) << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kPassThrough) + " (960x540)\n")) << r.out;
    expectPng(path("card.png"), orvia_testcard::drawTestCard());
}

TEST_F(SrCommand, AJpegIsConvertedToRgba) {
    ASSERT_TRUE(writeGreyJpeg(path("in.jpg"), 40, 24));
    const ToolRun r = run({"sr", "--filter", "sr", path("in.jpg"), "-o", path("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kPassThrough) + " (40x24)")) << r.out;
    RgbaImage got;
    std::string error;
    ASSERT_TRUE(orvia_host::readPicture(path("out.png"), &got, &error)) << error;
    ASSERT_EQ(got.width, 40);
    ASSERT_EQ(got.height, 24);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) {
            const uint8_t* p = got.pixel(x, y);
            ASSERT_NEAR(p[0], 32 + x * 4, 6) << x << "," << y;
            ASSERT_NEAR(p[1], p[0], 2);
            ASSERT_NEAR(p[2], p[0], 2);
            ASSERT_EQ(p[3], 255);
        }
}

struct BadSr {
    const char* name;
    std::vector<std::string> args;  // "IN" is replaced by a path to a file the case writes
    const char* inputBytes;         // null: no file
    int exitCode;
    const char* message;
};

void PrintTo(const BadSr& c, std::ostream* os) { *os << c.name; }

class SrCommandErrors : public SrCommand, public testing::WithParamInterface<BadSr> {};

TEST_P(SrCommandErrors, SayWhatIsWrongAndWriteNothing) {
    const BadSr& c = GetParam();
    if (c.inputBytes != nullptr) std::ofstream(path("in.png"), std::ios::binary) << c.inputBytes;
    std::vector<std::string> args{"sr"};
    for (const std::string& a : c.args) args.push_back(a == "IN" ? path("in.png") : a);
    const std::string output = path("out.png");
    std::remove(output.c_str());
    args.insert(args.end(), {"-o", output});
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.out, "sr: wrote")) << r.out;
    EXPECT_TRUE(orvia_test::readFileText(output).empty()) << "no output for a failed run";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SrCommandErrors,
    testing::Values(
        BadSr{"missing_file", {"-p", kSrPlugin, "/nonexistent/picture.png"}, nullptr, 4,
              "no such picture: /nonexistent/picture.png"},
        BadSr{"not_an_image", {"-p", kSrPlugin, "IN"}, "just some words, not a picture\n", 4,
              "is not a picture FFmpeg can"},
        BadSr{"empty_file", {"-p", kSrPlugin, "IN"}, "", 4, "is not a picture FFmpeg can"},
        BadSr{"png_signature_only", {"-p", kSrPlugin, "IN"}, "\x89PNG\r\n\x1a\n", 4,
              "is not a picture FFmpeg can"},
        BadSr{"a_directory", {"-p", kSrPlugin, "/tmp"}, nullptr, 4, "/tmp is not a file"},
        BadSr{"unknown_filter", {"-p", kSrPlugin, "--filter", "bogus"}, nullptr, 3,
              "unknown video filter 'bogus' (registered: srVideoFilter)"},
        BadSr{"unknown_filter_without_plugin", {"--filter", "bogus"}, nullptr, 3,
              "unknown video filter 'bogus': no plug-in library"},
        BadSr{"filter_name_with_a_path", {"--filter", "../../tmp/x"}, nullptr, 1,
              "'../../tmp/x' is not a filter name"},
        BadSr{"two_inputs", {"a.png", "b.png"}, nullptr, 1, "usage: orvia-host sr"},
        BadSr{"unknown_flag", {"--scale", "2"}, nullptr, 1, "unknown flag '--scale'"},
        BadSr{"warm_up_zero", {"--warm-up", "0"}, nullptr, 1,
              "--warm-up takes whole seconds from 1 to 3600, not '0'"},
        BadSr{"warm_up_not_a_number", {"--warm-up", "5s"}, nullptr, 1, "not '5s'"},
        BadSr{"warm_up_too_long", {"--warm-up", "3601"}, nullptr, 1, "not '3601'"},
        BadSr{"bad_plugin", {"-p", "/nonexistent/lib.so"}, nullptr, 2, "no such plug-in library"}),
    [](const testing::TestParamInfo<BadSr>& info) { return info.param.name; });

// The plug-ins' log lines on the terminal, by the letter of their level.
struct LogCount {
    int below_warning = 0;  // I/, D/, V/, T/
    std::vector<std::string> warnings;  // W/ and E/ lines
};

LogCount countLogLines(const std::string& text) {
    LogCount count;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.size() > 2 && line[1] == '/') {
            if (std::string("IDVT").find(line[0]) != std::string::npos) ++count.below_warning;
            if (line[0] == 'W' || line[0] == 'E') count.warnings.push_back(line);
        }
        start = end + 1;
    }
    return count;
}

// By default the terminal shows the tool's own lines and the plug-ins'
// warnings and errors; -v shows the plug-ins' other lines too (the filter's
// and the engine's), and the same warnings.
TEST_F(SrCommand, PluginInfoLinesOnlyWithVerbose) {
    const RgbaImage picture = pattern(48, 30);
    std::string error;
    ASSERT_TRUE(orvia_testcard::writePng(path("in.png"), picture, &error)) << error;
    const ToolRun quiet = run({"sr", "-p", kSrPlugin, path("in.png"), "-o", path("quiet.png")});
    const ToolRun loud = run({"sr", "-v", "-p", kSrPlugin, path("in.png"), "-o", path("loud.png")});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    ASSERT_EQ(loud.exitCode, 0) << loud.err;
    const LogCount q = countLogLines(quiet.out + quiet.err);
    const LogCount v = countLogLines(loud.out + loud.err);
    EXPECT_EQ(q.below_warning, 0) << quiet.err;
    EXPECT_GE(v.below_warning, 2) << loud.err;
    EXPECT_TRUE(contains(loud.err, "I/srVideoFilter_QIV: sr filter construct\n")) << loud.err;
    EXPECT_TRUE(contains(loud.err, "I/srVideoFilter_QIV: sr filter init result : 9\n")) << loud.err;
    EXPECT_EQ(q.warnings, v.warnings);
    // The tool's own lines are the same either way.
    for (const ToolRun* r : {&quiet, &loud}) {
        EXPECT_TRUE(contains(r->out, std::string(kPassThrough) + " (48x30)\n")) << r->out;
        EXPECT_TRUE(contains(r->out, "sr: took ")) << r->out;
        EXPECT_TRUE(contains(r->err, "filter event: srVideoFilter:is not support this device")) << r->err;
    }
}

TEST_F(SrCommand, AnOutputThatCannotBeWrittenFails) {
    const ToolRun r = run({"sr", "-p", kSrPlugin, "-o", "/nonexistent/dir/out.png"});
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot create /nonexistent/dir/out.png")) << r.err;
}

}  // namespace

namespace {

// `orvia-host sr` on in.png with the device set-up `device_env` (space-separated
// VAR=value words, each quoted already), writing out.png.
// The engine builds its network while the first frames pass through; on a
// loaded machine that takes far longer than the tool's default warm-up, and
// whether the picture comes back upscaled must not depend on the load. Runs
// that must pass the frame through keep the default: waiting longer only
// makes them slower.
ToolRun runOnDevice(const std::string& device_env, const std::string& in, const std::string& out_png,
                    const std::string& out, const std::string& err, bool patient = true) {
    // The engine opens libSRQIVExt by name; sanitizer runtimes hide the
    // caller's run path from dlopen, so name the library directory.
    // The filter never hands its output textures back and releasing an
    // instance keeps a proxy that still has holds, so the engine's last
    // output lives until its GL context is released, which a one-shot
    // tool never does: a known, bounded hold, not checked here.
    std::string cmd = "env " + device_env + " " + quote("LD_LIBRARY_PATH=" + orvia_test::buildPath(ORVIA_LIB_DIR)) +
                      " ASAN_OPTIONS=detect_leaks=0 ANDROID_PROP_RO_BUILD_VERSION_SDK=30 " +
                      quote(kTool) + " sr -p " + quote(kSrPlugin) + (patient ? " --warm-up 240 " : " ") +
                      quote(in) + " -o " + quote(out_png);
    cmd += " >" + quote(out) + " 2>" + quote(err);
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, orvia_test::readFileText(out),
            orvia_test::readFileText(err)};
}

// The 64 x 32 pattern doubled: a real picture, not a blank target (the
// pattern's rows differ).
void expectDoubledPattern(const std::string& png) {
    RgbaImage got;
    std::string error;
    ASSERT_TRUE(orvia_host::readPicture(png, &got, &error)) << error;
    ASSERT_EQ(got.width, 128);
    ASSERT_EQ(got.height, 64);
    EXPECT_NE(std::vector<uint8_t>(got.pixel(0, 8), got.pixel(0, 8) + 4 * 128),
              std::vector<uint8_t>(got.pixel(0, 40), got.pixel(0, 40) + 4 * 128));
}

// Configured as a MediaTek phone with an NNAPI accelerator (the device set-up
// that scripts/run.sh uses), the engine builds its network while the first
// frames pass through, then returns the picture at twice its size.
TEST_F(SrCommand, OnAnAcceptedDeviceThePictureIsUpscaled) {
    const RgbaImage picture = pattern(64, 32);
    std::string error;
    ASSERT_TRUE(orvia_testcard::writePng(path("in.png"), picture, &error)) << error;
    const ToolRun r = runOnDevice(quote(std::string("ORVIA_PROC_CPUINFO=") + orvia_test::sourcePath(MEDIATEK_CPUINFO)) +
                                      " 'ORVIA_NNAPI_DEVICES=mtk-mdla|types=f32,f16,q8|pc=1'",
                                  path("in.png"), path("out.png"), path("stdout"), path("stderr"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "sr: upscaled 64x32 to 128x64\n")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "passed through unchanged")) << r.out;
    expectDoubledPattern(path("out.png"));
}

// Configured as a Kirin phone (tools/orvia-host/devices/kirin_hiai.sh), the
// engine takes its HiAI road: the picture is upscaled through the NPU toolkit
// substitute. With a toolkit too old for the engine's NPU back end the main
// network cannot be bound to the NPU and the frames pass through: the NPU is
// what upscales.
TEST_F(SrCommand, OnAKirinPhoneTheNpuUpscalesThePicture) {
    const RgbaImage picture = pattern(64, 32);
    std::string error;
    ASSERT_TRUE(orvia_testcard::writePng(path("in.png"), picture, &error)) << error;
    const std::string kirin = quote(std::string("ORVIA_PROC_CPUINFO=") + orvia_test::sourcePath(KIRIN_CPUINFO));
    const ToolRun r = runOnDevice(kirin + " ANDROID_PROP_RO_VENDOR_HIAI_VERSION=100.500.010.011", path("in.png"),
                                  path("out.png"), path("stdout"), path("stderr"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "sr: upscaled 64x32 to 128x64\n")) << r.out << r.err;
    expectDoubledPattern(path("out.png"));

    const ToolRun old = runOnDevice(kirin + " ANDROID_PROP_RO_VENDOR_HIAI_VERSION=100.320.000.000", path("in.png"),
                                    path("old.png"), path("stdout_old"), path("stderr_old"), false);
    EXPECT_EQ(old.exitCode, 0) << old.err;
    EXPECT_FALSE(contains(old.out, "sr: upscaled")) << old.out;
    EXPECT_TRUE(contains(old.out, "sr: the filter passed the frame through unchanged")) << old.out << old.err;
}

#ifdef NORMAL_SR_FILTER_PLUGIN
// The lighter SR filter, chosen by name: libsrlite builds its network in the
// background while the first frames pass through, then doubles the picture.
TEST_F(SrCommand, TheNormalSrFilterIsChosenByName) {
    const RgbaImage picture = pattern(64, 32);
    std::string error;
    ASSERT_TRUE(orvia_testcard::writePng(path("in.png"), picture, &error)) << error;
    const ToolRun r =
        run({"sr", "--filter", "normal_sr", "--warm-up", "240", path("in.png"), "-o", path("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "sr: upscaled 64x32 to 128x64\n")) << r.out << r.err;
}
#endif

}  // namespace
