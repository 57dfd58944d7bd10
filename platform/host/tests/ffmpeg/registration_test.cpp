/*
 * Checks the process-wide list of external decoders: avcodec_register_external_decoder takes the
 * AVCodec part of a record, while findExternalDecoder and externalDecoders give back the whole
 * record by address. Nothing here removes a record, so the records are static and the two tests
 * use different names.
 */
#include <orvia_platform/decoder_driver.h>

#include <gtest/gtest.h>

namespace {

int decodeNothing(AVCodecContext*, AVFrame*, int*, AVPacket*) { return 0; }

// Value initialisation leaves the fields not set here null or zero; the refusal tests then change
// just what they need.
FFExternalDecoder makeDecoder(const char* name) {
    FFExternalDecoder d{};
    d.p.name = name;
    d.p.type = AVMEDIA_TYPE_AUDIO;
    d.p.id = AV_CODEC_ID_FIRST_AUDIO;
    d.decode = decodeNothing;
    return d;
}

TEST(ExternalDecoderRegistration, RegistersOnceAndFindsByNameAndId) {
    static FFExternalDecoder d = makeDecoder("registration_test_a");
    EXPECT_EQ(avcodec_register_external_decoder(&d.p), 0);
    EXPECT_EQ(avcodec_register_external_decoder(&d.p), 0) << "the same record again is harmless";
    EXPECT_EQ(tornel::findExternalDecoder("registration_test_a"), &d);
    // Records from makeDecoder share this id, so the lookup is unambiguous only while d is the
    // sole one registered; in definition order the other test runs later.
    EXPECT_EQ(tornel::findExternalDecoder(AV_CODEC_ID_FIRST_AUDIO), &d);
    int count = 0;
    for (const FFExternalDecoder* known : tornel::externalDecoders()) count += known == &d;
    EXPECT_EQ(count, 1);
}

TEST(ExternalDecoderRegistration, RefusesUnusableRecordsAndTakenNames) {
    EXPECT_EQ(avcodec_register_external_decoder(nullptr), AVERROR(EINVAL));

    static FFExternalDecoder unnamed = makeDecoder(nullptr);
    EXPECT_EQ(avcodec_register_external_decoder(&unnamed.p), AVERROR(EINVAL));
    static FFExternalDecoder emptyName = makeDecoder("");
    EXPECT_EQ(avcodec_register_external_decoder(&emptyName.p), AVERROR(EINVAL));

    static FFExternalDecoder noDecode = makeDecoder("registration_test_nodecode");
    noDecode.decode = nullptr;
    EXPECT_EQ(avcodec_register_external_decoder(&noDecode.p), AVERROR(EINVAL));

    static AVClass klass{};
    // The class is filled in completely so that the size below is the reason for the refusal.
    klass.class_name = "k";
    klass.item_name = av_default_item_name;
    klass.version = LIBAVUTIL_VERSION_INT;
    static FFExternalDecoder tooSmall = makeDecoder("registration_test_small");
    tooSmall.p.priv_class = &klass;
    tooSmall.priv_data_size = 4;  // no room for the AVClass pointer
    EXPECT_EQ(avcodec_register_external_decoder(&tooSmall.p), AVERROR(EINVAL));

    static FFExternalDecoder first = makeDecoder("registration_test_dup");
    static FFExternalDecoder second = makeDecoder("registration_test_dup");
    EXPECT_EQ(avcodec_register_external_decoder(&first.p), 0);
    // The same name at another address is an error, unlike the same record registered twice, and
    // the first record stays the one found.
    EXPECT_EQ(avcodec_register_external_decoder(&second.p), AVERROR(EEXIST));
    EXPECT_EQ(tornel::findExternalDecoder("registration_test_dup"), &first);
    EXPECT_EQ(tornel::findExternalDecoder("registration_test_nodecode"), nullptr);
}

}  // namespace
