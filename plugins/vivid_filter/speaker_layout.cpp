/*
 * Holds a table of loudspeaker layouts, built at load, and makes the pack ids by which its rows
 * are found. AudioContext::handlePack builds an id with getAudioPackID, looks for the row with
 * that packId and places the n-th bed channel it finds at the row's n-th speaker. Both the
 * spelling of the ids and the order of the speakers therefore matter.
 */
#include "speaker_layout.h"

#include <utility>

namespace AVS3 {

Speaker::Speaker(float azimuth_, float elevation_, float distance_, std::string label_,
                 std::string channelId_)
    : azimuth(azimuth_), elevation(elevation_), distance(distance_), label(std::move(label_)),
      channelId(std::move(channelId_)) {}

SpeakerSetup::SpeakerSetup(std::string name_, std::string alias_, std::string packId_,
                           SpeakerLayout layout_, std::vector<Speaker> speakers_)
    : name(std::move(name_)), alias(std::move(alias_)), packId(std::move(packId_)),
      layout(layout_), speakers(std::move(speakers_)) {}

// Lower-case hex, padded with zeros on the left up to width: 26 with width 4 gives 001a. Longer
// results are not cut, and a negative value is converted as unsigned, so -1 gives ffffffff where
// int has 32 bits.
std::string convertHex(int value, int width) {
  static const char kDigits[] = "0123456789abcdef";
  std::string digits;
  unsigned v = static_cast<unsigned>(value);
  do {
    digits.insert(digits.begin(), kDigits[v & 15u]);
    v >>= 4;
  } while (v != 0);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Type 1 with index 10 gives AP_0001000a when common is set, else AP_0001100a, as 0x1000 is added
// to the index.
std::string getAudioPackID(int type, int index, bool common) {
  return "AP_000" + std::to_string(type) + convertHex(common ? index : index + 0x1000, 4);
}

namespace {

// Layout speakers all stand at distance 1; positive azimuth is to the left.
Speaker spk(float az, float el, const char* label, const char* id) {
  return Speaker(az, el, 1.0f, label, id);
}

std::vector<Speaker> front3() {
  return {spk(30, 0, "L", "AC_00010001"), spk(-30, 0, "R", "AC_00010002"),
          spk(0, 0, "C", "AC_00010003")};
}

// Appends to its own copy of the base, so the base's channels keep their places: 6.1 is the six of
// surround51 followed by BC as the seventh.
std::vector<Speaker> plus(std::vector<Speaker> a, std::initializer_list<Speaker> b) {
  a.insert(a.end(), b);
  return a;
}

std::vector<Speaker> surround51() {
  return plus(front3(), {spk(45, -30, "LFE", "AC_00010004"), spk(110, 0, "Ls", "AC_00010005"),
                         spk(-110, 0, "Rs", "AC_00010006")});
}

// Built once at load; the map is never written afterwards, so readers need no
// lock. It lives until the process (or the library) goes.
std::map<SpeakerLayout, SpeakerSetup> buildSetups() {
  std::map<SpeakerLayout, SpeakerSetup> setups;
  // The name serves as the alias too. emplace keeps the first row if a key is added twice.
  auto add = [&](SpeakerLayout key, const char* name, const char* packId,
                 std::vector<Speaker> speakers) {
    setups.emplace(key, SpeakerSetup(name, name, packId, key, std::move(speakers)));
  };
  add(kLayoutMono, "Mono", "AP_00010001", {spk(0, 0, "M", "AC_00010003")});
  add(kLayoutStereo, "Stereo", "AP_00010002",
      {spk(30, 0, "L", "AC_00010001"), spk(-30, 0, "R", "AC_00010002")});
  // The hex digits of an id must be lower case, as convertHex writes them, or the lookup finds no
  // row.
  add(kLayout3_0, "3.0", "AP_0001000a", front3());
  add(kLayout4_0, "4.0", "AP_0001000b", plus(front3(), {spk(180, 0, "BC", "AC_00010009")}));
  add(kLayout5_0, "5.0", "AP_0001000c",
      plus(front3(), {spk(110, 0, "Ls", "AC_00010005"), spk(-110, 0, "Rs", "AC_00010006")}));
  add(kLayout5_1, "5.1", "AP_00010003", surround51());
  add(kLayout6_1, "6.1", "AP_0001000d", plus(surround51(), {spk(180, 0, "BC", "AC_00010009")}));
  add(kLayout7_1, "7.1", "AP_0001000e",
      plus(surround51(), {spk(45, 0, "FLM", "AC_00010026"), spk(-45, 0, "FRM", "AC_00010027")}));
  add(kLayout5_1_2, "5.1.2", "AP_00010004",
      plus(surround51(), {spk(30, 45, "Ltf", "AC_0001000d"), spk(-30, 45, "Rtf", "AC_0001000f")}));
  // The LFE of this row stands at (0, 0) and its top front pair at elevation 30,
  // unlike the rows around it.
  add(kLayout5_1_4, "5.1.4", "AP_00010005",
      plus(front3(), {spk(0, 0, "LFE", "AC_00010004"), spk(110, 0, "Ls", "AC_00010005"),
                      spk(-110, 0, "Rs", "AC_00010006"), spk(30, 30, "Ltf", "AC_0001000d"),
                      spk(-30, 30, "Rtf", "AC_0001000f"), spk(110, 30, "Ltr", "AC_00010010"),
                      spk(-110, 30, "Rtr", "AC_00010012")}));
  add(kLayout7_1_2, "7.1.2", "AP_00010016",
      plus(front3(), {spk(45, -30, "LFE", "AC_00010004"), spk(90, 0, "SiL", "AC_0001000a"),
                      spk(-90, 0, "SiR", "AC_0001000b"), spk(135, 0, "LB", "AC_0001000c"),
                      spk(-135, 0, "RB", "AC_0001000d"), spk(90, 45, "TpSiL", "AC_00010013"),
                      spk(-90, 45, "TpSiR", "AC_00010014")}));
  add(kLayout7_1_4, "7.1.4", "AP_00010017",
      plus(front3(), {spk(45, -30, "LFE", "AC_00010004"), spk(90, 0, "Lss", "AC_0001000a"),
                      spk(-90, 0, "Rss", "AC_0001000b"), spk(135, 45, "Lrs", "AC_0001000c"),
                      spk(-135, 45, "Rrs", "AC_0001000d"), spk(45, 45, "LH", "AC_00010022"),
                      spk(-45, 45, "RH", "AC_00010023"), spk(135, 45, "Ltb", "AC_0001001e"),
                      spk(-135, 45, "Rtb", "AC_0001001f")}));
  return setups;
}

const std::map<SpeakerLayout, SpeakerSetup> kSetups = buildSetups();

}  // namespace

// Must not be read from another file's static initialisers: the order of initialisation between
// files is not fixed, so the map may not be built yet.
const std::map<SpeakerLayout, SpeakerSetup>& speakerSetups = kSetups;

}  // namespace AVS3
