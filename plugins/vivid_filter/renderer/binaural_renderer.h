// The binaural renderer's exported interface: a scene of point sources and an
// optional ambisonic field rendered to two ears, through plain functions on an
// opaque context. Frame: +x the listener's left, +y up, +z front. Ambisonics:
// ACN, SN3D, no Condon-Shortley phase.
#pragma once

#include <cstddef>

#ifdef __cplusplus
extern "C" {
#endif

// Declares a C-linkage interface around an opaque context, so callers handle only a pointer and
// never see the renderer's own types. audio_create_context hands the context back through its
// first parameter, and each later audio_ call takes it as its first argument. Sources are
// addressed by the integer written to source_id when they are added. C linkage rules out
// overloading, hence separate names for variants such as audio_add_source_with_orientation.
struct audio_context;

enum source_mode : int {
  SOURCE_SPATIALISED = 0,  // encoded at its direction, with distance attenuation
  // At 0.71 per ear the two ears together carry about the power of one full channel: 2 * 0.71 *
  // 0.71 is about 1.01.
  SOURCE_DIRECT = 1,       // both ears at 0.71 times its gain
};

// Success is zero and each failure is negative, so a single comparison with AUDIO_OK separates
// them.
enum {
  AUDIO_OK = 0,
  AUDIO_ERROR = -1,
  AUDIO_UNKNOWN_SOURCE = -1001,
  AUDIO_INVALID_ARGUMENT = -1005,
  AUDIO_NULL_CONTEXT = -1006,
  AUDIO_NO_LISTENER = -1007,
  AUDIO_HAS_LISTENER = -1008,
};

const char* get_version(int* major, int* minor, int* patch);
int audio_create_context(audio_context** context, int order, size_t frames_per_buffer,
                         size_t sample_rate);
int audio_initialize_context(audio_context* context);
int audio_update_scene(audio_context* context);
int audio_submit_mesh(audio_context* context, const float* vertices, size_t num_vertices,
                      const int* indices, size_t num_indices);
int audio_submit_mesh_and_material_factor(audio_context* context, const float* vertices,
                                          size_t num_vertices, const int* indices,
                                          size_t num_indices, const float* factors);
int audio_add_source(audio_context* context, source_mode mode, const float* position,
                     int* source_id, bool asynchronous);
int audio_add_source_with_orientation(audio_context* context, source_mode mode,
                                      const float* position, const float* front, const float* up,
                                      int* source_id, bool asynchronous);
int audio_set_source_gain(audio_context* context, int source_id, float gain);
int audio_update_source_mode(audio_context* context, int source_id, source_mode mode);
int audio_set_source_position(audio_context* context, int source_id, const float* position);
int audio_submit_source_buffer(audio_context* context, int source_id, const float* samples,
                               size_t frames);
// The channel is named by degree n and index m instead of its ACN number: n = 2, m = -1 is ACN 4 +
// 2 - 1 = 5.
int audio_submit_ambisonic_channel_buffer(audio_context* context, const float* samples, int n,
                                          int m, int normalization, float gain);
// A full set of order N has (N + 1)^2 channels, so order 3 means 16 floats per frame. No frame
// count is passed.
int audio_submit_interleaved_ambisonic_buffer(audio_context* context, const float* samples,
                                              int order, int normalization, float gain);
// Two ears interleaved need 2 * frames floats in output: 512 for 256 frames.
int audio_get_interleaved_binaural_buffer(audio_context* context, float* output, size_t frames,
                                          bool accumulate);
int audio_get_planar_binaural_buffer(audio_context* context, float* const* output, size_t frames,
                                     bool accumulate);
int audio_set_listener_position(audio_context* context, const float* position);
int audio_set_listener_orientation(audio_context* context, const float* front, const float* up);
int audio_set_listener_pose(audio_context* context, const float* position, const float* front,
                            const float* up);
int audio_commit_scene(audio_context* context);
// The pointer is passed by value, so the caller's own copy is not cleared.
int audio_destroy(audio_context* context);

#ifdef __cplusplus
}
#endif
