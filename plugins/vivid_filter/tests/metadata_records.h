// Metadata records as the AVS3 decoder hands them to the filter, built field
// by field for the scenes the tests need: one programme playing one content,
// whose objects each reference one pack of channels.
#pragma once

#include <cstring>
#include <memory>

#include "avs3_metadata_record.h"

namespace vivid_test {

// Builds a metadata record on the heap for a test to fill in step by step. The constructor zeroes
// it and links the programme to content 2, add appends an object with its pack and channels, and
// polar or cartesian set dynamic positions by index, independently of add. Moving a Record keeps
// the address get() gave out, since only the pointer changes hands.
struct Record {
    Record() : md(new Avs3MetaDataStructure) {
        // The counts must start at zero, because add uses them as the next free index.
        std::memset(md.get(), 0, sizeof(*md));
        md->hasStaticMetadata = 1;
        md->programme.numContentRefs = 1;
        md->programme.contentRefs[0] = 2;
        md->numContents = 1;
        md->contents[0].contentId = 2;
    }
    Avs3MetaDataStructure* get() const { return md.get(); }
    Avs3MetaDataStructure* operator->() const { return md.get(); }

    // An object with one pack of `count` channels, ids first .. first+count-1;
    // returns the pack's index.
    int add(int packType, int layoutIndex, int first, int count, bool muted = false) {
        // Ids follow from the index: the first call makes object 1 with pack 3, the second object
        // 2 with pack 4. The caller keeps the totals within the record's fixed arrays.
        const int o = md->numObjects++;
        AudioObject& object = md->objects[o];
        object.objectId = static_cast<int16_t>(o + 1);
        object.flags[7] = muted ? 1 : 0;
        object.numPackRefs = 1;
        object.packRefs[0] = static_cast<int16_t>(o + 3);
        AudioContent& content = md->contents[0];
        content.objectRefs[content.numObjectRefs++] = object.objectId;
        const int p = md->numPackFormats++;
        AudioPackFormat& pack = md->packFormats[p];
        pack.packId = object.packRefs[0];
        pack.packType = static_cast<int16_t>(packType);
        pack.layoutIndex = static_cast<int16_t>(layoutIndex);
        pack.numChannelRefs = static_cast<int16_t>(count);
        for (int c = 0; c < count; ++c) {
            pack.channelRefs[c] = static_cast<int16_t>(first + c);
            AudioChannelFormat& channel = md->channelFormats[md->numChannelFormats++];
            channel.channelIndex = static_cast<int16_t>(first + c);
            channel.speakerPosition[2] = 1.0f;
        }
        return p;
    }
    // The first channel with this id wins. An unknown id yields slot 31, which lies outside the
    // counted channels until 32 have been added.
    AudioChannelFormat& channel(int id) {
        for (int i = 0; i < md->numChannelFormats; ++i)
            if (md->channelFormats[i].channelIndex == id) return md->channelFormats[i];
        return md->channelFormats[31];
    }
    void polar(int i, float azimuth, float elevation, float distance) {
        md->hasDynamicMetadata = 1;
        // The count only grows, so entries may be set in any order; polar(2, ...) on a fresh
        // record makes it 3 and leaves entries 0 and 1 zeroed.
        if (md->numDynamicObjects < i + 1) md->numDynamicObjects = static_cast<int16_t>(i + 1);
        DynamicObjectMetadata& d = md->dynamicObjects[i];
        d.isCartesian = 0;
        d.polarPosition[0] = azimuth;
        d.polarPosition[1] = elevation;
        d.polarPosition[2] = distance;
    }
    void cartesian(int i, float x, float y, float z) {
        md->hasDynamicMetadata = 1;
        if (md->numDynamicObjects < i + 1) md->numDynamicObjects = static_cast<int16_t>(i + 1);
        DynamicObjectMetadata& d = md->dynamicObjects[i];
        // The flag selects between the two position arrays; a polar position set earlier stays in
        // the entry.
        d.isCartesian = 1;
        d.cartesianPosition[0] = x;
        d.cartesianPosition[1] = y;
        d.cartesianPosition[2] = z;
    }

    std::unique_ptr<Avs3MetaDataStructure> md;
};

}  // namespace vivid_test
