// The loudspeaker layouts that Audio Vivid beds name by index: a read-only map
// built once when the library loads. Pack and channel ids follow the Audio
// Definition Model's identifier syntax ("AP_" / "AC_", type, index in hex).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace AVS3 {

enum SpeakerLayout : int32_t {
  kLayoutMono = 0,
  kLayoutStereo = 1,
  kLayout3_0 = 2,
  kLayout4_0 = 3,
  kLayout5_0 = 4,
  kLayout5_1 = 5,
  kLayout6_1 = 6,
  kLayout5_1_2 = 7,
  kLayout5_1_4 = 8,
  kLayout7_1 = 10,
  kLayout7_1_2 = 12,
  kLayout7_1_4 = 13,
  kLayoutUnknown = 14,  // no row matched
};

struct Speaker {
  Speaker(float azimuth, float elevation, float distance, std::string label, std::string channelId);
  Speaker(const Speaker&) = default;

  float azimuth;    // degrees, positive to the left
  float elevation;  // degrees, positive upwards
  float distance;   // relative; 1 in every row
  std::string label;
  std::string channelId;
  std::string spareText;
};

struct SpeakerSetup {
  SpeakerSetup(std::string name, std::string alias, std::string packId, SpeakerLayout layout,
               std::vector<Speaker> speakers);
  SpeakerSetup(const SpeakerSetup&) = default;

  std::string name;
  std::string alias;
  std::string packId;
  SpeakerLayout layout;
  std::vector<Speaker> speakers;
};

// Lower-case hexadecimal of a non-negative value, zero-padded to at least
// `width` digits and never cut.
std::string convertHex(int value, int width);

// "AP_000" + type in decimal + the index in 4-digit hex (index + 0x1000 when not
// a common definition).
std::string getAudioPackID(int type, int index, bool common);

// The twelve layouts, keyed by layout; read-only once the library is loaded.
extern const std::map<SpeakerLayout, SpeakerSetup>& speakerSetups;

}  // namespace AVS3
