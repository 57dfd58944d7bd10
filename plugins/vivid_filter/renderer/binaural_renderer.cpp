/*
 * Implements the C interface of the renderer around one audio_context. A context is created, given
 * its listener, then its sources; after that each block is submitted source by source and taken
 * once as interleaved or planar output. Spatialised sources wait in a deferred mix, direct sources
 * add to a stereo buffer and ambisonic input to its own buffer. Taking the output rotates the
 * ambisonic input, joins it with the encoded sources, decodes the sum to two ears, adds the direct
 * sound and resets the block state. Errors are reported as return codes.
 */
#include "binaural_renderer.h"

#include <Eigen/Core>
#include <Eigen/LU>
#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>

#include "aligned_allocator.h"
#include "ambisonic_binaural_decoder.h"
#include "ambisonic_encoder.h"
#include "ambisonic_rotator.h"
#include "object_bank.h"
#include "poses.h"

namespace {

// Sizes both the processor bank and source_slots, so an id within the bank's range can index the
// slots too.
constexpr size_t kMaxSources = 256;
// Source blocks held for encoding at output time; more in one block are
// encoded into the mix early, in order, which gives the same sums.
constexpr int kDeferredSources = 32;
// Applied to both ears alike, on top of the source's own gain.
constexpr float kDirectGain = 0.71f;

}  // namespace

// One source's processor: its gain, mode and, when spatialised, its encoder.
struct audio_processor {
  audio_processor(source_mode mode_, audio_context* context);

  float gain = 1.0f;
  source_mode mode;
  std::shared_ptr<avs3renderer::AmbisonicEncoder> encoder;
};

// Everything one renderer instance owns. The per-block buffers are sized once at creation from the
// order and block length, which is why submissions of another length are refused.
struct alignas(16) audio_context {
  size_t sample_rate = 0;
  size_t frames_per_buffer = 0;
  size_t order = 1;
  size_t max_sources = kMaxSources;
  size_t num_channels = 4;
  std::shared_ptr<avs3renderer::Listener> listener;
  // Owns the sources. source_slots keeps bare pointers to the same objects, so an entry must stay
  // here as long as a submission may read its slot.
  std::unordered_map<int, std::shared_ptr<avs3renderer::SoundSource>> sources;
  // The same sources by id for the audio path, published before their slot is
  // filled: the map above may rehash under an insertion on the control thread.
  std::unique_ptr<std::atomic<avs3renderer::SoundSource*>[]> source_slots;
  // Processors share their ids with the sources: the id taken from this bank is also the key in
  // the map and the index of the slot.
  std::shared_ptr<avs3renderer::LockFreeThreadSafeObjectBank<audio_processor>> processors;
  // Copies of the last pose set, kept because a call that changes the orientation alone must hand
  // the listener a full pose.
  Eigen::Vector3f listener_position = Eigen::Vector3f::Zero();
  Eigen::Vector3f listener_front = Eigen::Vector3f::UnitZ();
  Eigen::Vector3f listener_up = Eigen::Vector3f::UnitY();
  std::shared_ptr<avs3renderer::AmbisonicRotator> rotator;
  std::shared_ptr<avs3renderer::AmbisonicBinauralDecoder> decoder;
  Eigen::Matrix4f field_transform = Eigen::Matrix4f::Identity();
  // Set by the first ambisonic submission and not reset afterwards; from then on each block passes
  // through the rotator, even one without new ambisonic input.
  bool has_ambisonic_input = false;
  avs3renderer::AlignedFloatVector ambisonic_buffer;
  avs3renderer::AlignedFloatVector mix_buffer;
  // Interleaved stereo, 2 * frames_per_buffer floats, added to the output after decoding so that
  // direct sources bypass the binaural filters.
  avs3renderer::AlignedFloatVector direct_buffer;
  // The spatialised sources of this block, encoded into mix_buffer (all
  // channels in one pass) when the block is taken; before that mix_buffer
  // holds the sources encoded early when there were too many (mix_used),
  // and is stale otherwise.
  std::unique_ptr<avs3renderer::DeferredMix> pending;
  bool mix_used = false;

  // The fixed-size Eigen matrix member may need stricter alignment than a plain operator new
  // gives.
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Defined after audio_context because it reads the order and block length from it. A direct source
// gets no encoder until its mode changes.
audio_processor::audio_processor(source_mode mode_, audio_context* context) : mode(mode_) {
  if (mode_ == SOURCE_SPATIALISED) {
    encoder = std::make_shared<avs3renderer::AmbisonicEncoder>(static_cast<int>(context->order),
                                                               static_cast<int>(context->frames_per_buffer));
  }
}

namespace {

// The sources the destructor must release through their exact type.
struct SourceDeleter {
  void operator()(avs3renderer::OmniSoundSource* s) const { delete s; }
};

Eigen::Vector3f vec(const float* p) { return Eigen::Vector3f(p[0], p[1], p[2]); }

// Rotation from world into the listener's frame: the upper-left 3x3 block of the
// inverse of the listener's world matrix (the identity without a listener).
Eigen::Matrix3f worldToListener(const audio_context* context) {
  if (!context->listener) return Eigen::Matrix3f::Identity();
  const Eigen::Matrix4f world = context->listener->World();
  return world.inverse().block<3, 3>(0, 0);
}

// The field transform applies first, then the step from world to listener. The 3x3 block drops the
// translation, so moving the listener without turning does not change the result and needs no call
// here.
void updateAmbisonicRotation(audio_context* context) {
  if (!context->has_ambisonic_input || !context->listener) return;
  const Eigen::Matrix4f world = context->listener->World();
  const Eigen::Matrix4f m = world.inverse() * context->field_transform;
  context->rotator->SetRotationMatrix(m.block<3, 3>(0, 0));
}

// Ids an add call may have returned; anything else is an unknown source.
bool knownSource(const audio_context* context, int id) {
  // Uses count because operator[] would insert an empty entry for an unknown id.
  return id >= 0 && static_cast<size_t>(id) < context->max_sources &&
         context->sources.count(id) != 0;
}

// The degree is the whole part of the channel's square root: channels 4 to 8 give 2 and a factor
// of 1/sqrt(5), about 0.447. Channel 0 gives 1 and is unchanged.
float n3dToSn3d(int channel) {
  const int degree = static_cast<int>(std::sqrt(static_cast<float>(channel)));
  return 1.0f / std::sqrt(static_cast<float>(2 * degree + 1));
}

// The pending sources encoded into the mix (after whatever it holds).
void encodeIntoMix(audio_context* context) {
  if (context->pending->Empty()) return;
  context->pending->Encode(context->mix_buffer.data(), context->mix_used, nullptr);
  context->pending->Clear();
  context->mix_used = true;
}

// Decodes the block into the output: the mix is what was encoded early, then
// the pending sources, then the ambisonic input rotated into the listener's
// frame.
template <typename Output>
void renderBlock(audio_context* context, Output output, bool accumulate) {
  const float* amb = nullptr;
  if (context->has_ambisonic_input) {
    float* a = context->ambisonic_buffer.data();
    // Rotated in place, which the rotator supports; the buffer is zeroed afterwards by clearBlock,
    // so no block is turned twice.
    context->rotator->Process(a, context->num_channels, context->frames_per_buffer, a);
    amb = a;
  }
  // Runs even when no source is pending: with mix_used false this is what replaces the stale
  // contents of mix_buffer.
  context->pending->Encode(context->mix_buffer.data(), context->mix_used, amb);
  context->decoder->Process(context->mix_buffer.data(), context->frames_per_buffer, output, accumulate);
}

// After the output: the next block starts from silence (the convolution tails
// live on in the decoder).
void clearBlock(audio_context* context) {
  // Submissions add to the direct and ambisonic buffers, so these need real zeros, while for the
  // mix a cleared flag is enough.
  std::fill(context->direct_buffer.begin(), context->direct_buffer.end(), 0.0f);
  context->mix_used = false;  // the next block's encoding writes the whole mix
  context->pending->Clear();
  if (context->has_ambisonic_input) {
    std::fill(context->ambisonic_buffer.begin(), context->ambisonic_buffer.end(), 0.0f);
  }
}

}  // namespace

extern "C" {

const char* get_version(int* major, int* minor, int* patch) {
  // Static so that the returned pointer outlives the call; the next call assigns the string again.
  static std::string text;
  const int version[3] = {0, 1, 2};
  if (major) *major = version[0];
  if (minor) *minor = version[1];
  if (patch) *patch = version[2];
  text = "\nAVS3 Binaural Renderer \nVERSION: " + std::to_string(version[0]) + "." +
         std::to_string(version[1]) + "." + std::to_string(version[2]);
  return text.c_str();
}

// Builds the context in a local owner, so a failure at any step frees what exists and leaves *out
// unwritten. The listener is not created here but by audio_initialize_context.
int audio_create_context(audio_context** out, int order, size_t frames, size_t sample_rate) {
  if (!out) return AUDIO_INVALID_ARGUMENT;
  // Nothing may be thrown across this interface: an allocation failure is a
  // failed creation.
  std::unique_ptr<audio_context> context;
  try {
    context.reset(new audio_context);
    context->sample_rate = sample_rate;
    context->frames_per_buffer = frames;
    // An order outside 1 to 7 becomes 1 rather than the nearest limit: 9 gives 1, hence 4
    // channels, whereas 3 gives 16.
    context->order = order >= 1 && order <= 7 ? static_cast<size_t>(order) : 1;
    context->num_channels = (context->order + 1) * (context->order + 1);
    context->sources.max_load_factor(1.0f);
    context->rotator = std::make_shared<avs3renderer::AmbisonicRotator>(static_cast<int>(context->order));
    context->decoder = std::make_shared<avs3renderer::AmbisonicBinauralDecoderImpl>(sample_rate, frames,
                                                                                    context->order);
    context->processors =
        std::make_shared<avs3renderer::LockFreeThreadSafeObjectBank<audio_processor>>(context->max_sources);
    context->ambisonic_buffer.assign(context->num_channels * frames, 0.0f);
    context->mix_buffer.assign(context->num_channels * frames, 0.0f);
    context->direct_buffer.assign(2 * frames, 0.0f);
    context->pending = std::make_unique<avs3renderer::DeferredMix>(
        static_cast<int>(context->num_channels), static_cast<int>(frames), kDeferredSources);
    context->source_slots.reset(new std::atomic<avs3renderer::SoundSource*>[context->max_sources]);
    // A new array of atomics is not guaranteed to start at null before C++20. Relaxed stores are
    // enough, as no other thread has the context yet.
    for (size_t i = 0; i < context->max_sources; ++i) context->source_slots[i].store(nullptr, std::memory_order_relaxed);
  } catch (const std::exception&) {
    return AUDIO_ERROR;
  }
  *out = context.release();
  return AUDIO_OK;
}

int audio_initialize_context(audio_context* context) {
  if (!context) return AUDIO_NULL_CONTEXT;
  // The listener is made once and later only moved; a second call changes nothing and says so.
  if (context->listener) return AUDIO_HAS_LISTENER;
  context->listener = std::make_shared<avs3renderer::OmniListener>(
      context->listener_position, context->listener_front, context->listener_up);
  return AUDIO_OK;
}

int audio_update_scene(audio_context*) { return AUDIO_OK; }
int audio_submit_mesh(audio_context*, const float*, size_t, const int*, size_t) { return AUDIO_OK; }
int audio_submit_mesh_and_material_factor(audio_context*, const float*, size_t, const int*, size_t,
                                          const float*) {
  return AUDIO_OK;
}

// Gives the source the default orientation, front along +z and up along +y.
int audio_add_source(audio_context* context, source_mode mode, const float* position,
                     int* source_id, bool asynchronous) {
  static const float kFront[3] = {0.0f, 0.0f, 1.0f}, kUp[3] = {0.0f, 1.0f, 0.0f};
  return audio_add_source_with_orientation(context, mode, position, kFront, kUp, source_id,
                                           asynchronous);
}

// Adds a source under the first free id of the bank. position, front and up must each point to
// three floats; source_id may be null. With asynchronous set, the processor may still be under
// construction on return, and blocks submitted until it is ready are skipped.
int audio_add_source_with_orientation(audio_context* context, source_mode mode,
                                      const float* position, const float* front, const float* up,
                                      int* source_id, bool asynchronous) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (!context->listener) return AUDIO_NO_LISTENER;
  auto& bank = *context->processors;
  if (bank.free_ids.empty()) return AUDIO_ERROR;
  const int id = *bank.free_ids.begin();
  try {
    std::shared_ptr<avs3renderer::SoundSource> source(
        new avs3renderer::OmniSoundSource(vec(position), vec(front), vec(up), id), SourceDeleter());
    if (source_id) *source_id = id;
    // The pointer is published before the insertion below, so that a submission that finds the
    // processor ready also finds its source.
    context->source_slots[static_cast<size_t>(id)].store(source.get(), std::memory_order_release);
    context->sources[id] = std::move(source);
    const int filled = asynchronous ? bank.InsertAsync(mode, context) : bank.Insert(mode, context);
    // The insertion chooses its id itself; it has to be the one already used for the map and the
    // slot, or processor and source would not belong together.
    return filled == id ? AUDIO_OK : AUDIO_ERROR;
  } catch (const std::exception&) {
    // No memory, or no insertion thread: the source is not added.
    return AUDIO_ERROR;
  }
}

int audio_set_source_gain(audio_context* context, int source_id, float gain) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (gain < 0.0f) return AUDIO_INVALID_ARGUMENT;
  if (!knownSource(context, source_id)) return AUDIO_UNKNOWN_SOURCE;
  const std::shared_ptr<audio_processor> p = context->processors->Get(source_id);
  if (!p) return AUDIO_ERROR;
  // Read at the next submission. A spatialised source then ramps to it in its encoder, while a
  // direct source takes it at once.
  p->gain = gain;
  return AUDIO_OK;
}

int audio_update_source_mode(audio_context* context, int source_id, source_mode mode) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (!knownSource(context, source_id)) return AUDIO_UNKNOWN_SOURCE;
  const std::shared_ptr<audio_processor> p = context->processors->Get(source_id);
  if (!p) return AUDIO_ERROR;
  // A source made direct has no encoder: it gets one when it becomes spatialised.
  if (mode == SOURCE_SPATIALISED && !p->encoder) {
    p->encoder = std::make_shared<avs3renderer::AmbisonicEncoder>(static_cast<int>(context->order),
                                                                  static_cast<int>(context->frames_per_buffer));
  }
  p->mode = mode;
  return AUDIO_OK;
}

int audio_set_source_position(audio_context* context, int source_id, const float* position) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (!knownSource(context, source_id)) return AUDIO_UNKNOWN_SOURCE;
  // The check above guarantees the entry, so operator[] inserts nothing here. The new position
  // counts from the source's next submitted block.
  context->sources[source_id]->SetPosition(position[0], position[1], position[2]);
  return AUDIO_OK;
}

// Adds one block of a source to the current output block. It finds the source through the bank and
// source_slots and leaves the map alone, since an insertion may be rehashing it on the control
// thread.
int audio_submit_source_buffer(audio_context* context, int source_id, const float* samples,
                               size_t frames) {
  if (!context) return AUDIO_NULL_CONTEXT;
  auto& bank = *context->processors;
  if (source_id < 0 || static_cast<size_t>(source_id) >= bank.Capacity() || bank.IsFree(source_id)) {
    return AUDIO_UNKNOWN_SOURCE;
  }
  // The mix holds one block: any other length would write past it.
  if (frames != context->frames_per_buffer) return AUDIO_INVALID_ARGUMENT;
  const int state = bank.StateOf(source_id);
  if (state == bank.kConstructing) return AUDIO_OK;  // this block of the source is skipped
  if (state != bank.kReady) return AUDIO_ERROR;
  const std::shared_ptr<audio_processor> p = bank.Get(source_id);
  if (p->mode == SOURCE_SPATIALISED) {
    const avs3renderer::SoundSource* source =
        context->source_slots[static_cast<size_t>(source_id)].load(std::memory_order_acquire);
    if (source == nullptr || !p->encoder) return AUDIO_UNKNOWN_SOURCE;
    const Eigen::Vector3f listenerPosition =
        context->listener ? context->listener->Position() : Eigen::Vector3f::Zero();
    // The offset from listener to source, turned into the listener's axes; its length is the
    // distance the encoder attenuates by. With an unrotated listener at (1, 0, 2), a source at (1,
    // 0, 5) gives (0, 0, 3): straight ahead, three units away.
    const Eigen::Vector3f d = worldToListener(context) * (source->Position() - listenerPosition);
    // The 33rd spatialised block finds all 32 places taken. Encoding those empties the list, so
    // the second attempt has room, and because a refused Add leaves the encoder untouched its
    // ramps advance just once.
    if (!context->pending->Add(*p->encoder, samples, d, p->gain)) {
      encodeIntoMix(context);
      context->pending->Add(*p->encoder, samples, d, p->gain);
    }
  } else if (p->mode == SOURCE_DIRECT) {
    float* direct = context->direct_buffer.data();
    // The same signal goes to both ears, without direction or distance: a source gain of 0.5 gives
    // 0.355 on each side.
    const double g = static_cast<double>(kDirectGain) * p->gain;
    for (size_t i = 0; i < frames; ++i) {
      direct[2 * i] = static_cast<float>(direct[2 * i] + samples[i] * g);
      direct[2 * i + 1] = static_cast<float>(direct[2 * i + 1] + samples[i] * g);
    }
  }
  return AUDIO_OK;
}

int audio_submit_ambisonic_channel_buffer(audio_context* context, const float* samples, int n,
                                          int m, int normalization, float gain) {
  if (!context) return AUDIO_NULL_CONTEXT;
  context->has_ambisonic_input = true;
  if (n < 0 || static_cast<size_t>(n) > context->order || m < -n || m > n) {
    return AUDIO_INVALID_ARGUMENT;
  }
  // The ACN index, for example n = 2 and m = -1 give channel 5. The range check above keeps it
  // below num_channels.
  const int c = n * n + n + m;
  const float factor = normalization == 1 ? gain * n3dToSn3d(c) : gain;
  const size_t frames = context->frames_per_buffer;
  float* dst = context->ambisonic_buffer.data() + static_cast<size_t>(c) * frames;
  // Adds, so several submissions to one channel within a block are summed. samples must hold
  // frames_per_buffer values, as no length is passed.
  for (size_t i = 0; i < frames; ++i) dst[i] += samples[i] * factor;
  return AUDIO_OK;
}

int audio_submit_interleaved_ambisonic_buffer(audio_context* context, const float* samples,
                                              int order, int normalization, float gain) {
  if (!context) return AUDIO_NULL_CONTEXT;
  context->has_ambisonic_input = true;
  if (order < 0 || static_cast<size_t>(order) > context->order) return AUDIO_INVALID_ARGUMENT;
  // The input's own channel count, which is also its interleaving step. A lower order than the
  // context's is accepted and reaches just the first channels: order 1 in a context of order 3
  // fills 4 of 16.
  const size_t k = static_cast<size_t>((order + 1) * (order + 1));
  const size_t frames = context->frames_per_buffer;
  for (size_t c = 0; c < k; ++c) {
    // As it stands in the interface: this call converts when the value is not 1.
    const float factor = normalization != 1 ? gain * n3dToSn3d(static_cast<int>(c)) : gain;
    float* dst = context->ambisonic_buffer.data() + c * frames;
    for (size_t i = 0; i < frames; ++i) dst[i] += factor * samples[i * k + c];
  }
  return AUDIO_OK;
}

int audio_get_interleaved_binaural_buffer(audio_context* context, float* output, size_t frames,
                                          bool accumulate) {
  if (!context) return AUDIO_NULL_CONTEXT;
  // Refused before anything is consumed, so the submitted block is still there for a call with the
  // right length.
  if (frames != context->frames_per_buffer) return AUDIO_INVALID_ARGUMENT;
  renderBlock(context, output, accumulate);
  const float* direct = context->direct_buffer.data();
  // Added whether or not accumulate is set, so this has to follow the decoder's write to the
  // output.
  for (size_t k = 0; k < 2 * frames; ++k) output[k] += direct[k];
  clearBlock(context);
  return AUDIO_OK;
}

int audio_get_planar_binaural_buffer(audio_context* context, float* const* output, size_t frames,
                                     bool accumulate) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (frames != context->frames_per_buffer) return AUDIO_INVALID_ARGUMENT;
  renderBlock(context, output, accumulate);
  const float* direct = context->direct_buffer.data();
  // Same steps as the interleaved call, with the stereo direct buffer split over the two output
  // channels.
  for (size_t i = 0; i < frames; ++i) {
    output[0][i] += direct[2 * i];
    output[1][i] += direct[2 * i + 1];
  }
  clearBlock(context);
  return AUDIO_OK;
}

int audio_set_listener_position(audio_context* context, const float* position) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (!context->listener) return AUDIO_NO_LISTENER;
  // Stored as well as passed on: audio_set_listener_orientation builds its full pose from this
  // copy.
  context->listener_position = vec(position);
  context->listener->SetPosition(position[0], position[1], position[2]);
  return AUDIO_OK;
}

int audio_set_listener_orientation(audio_context* context, const float* front, const float* up) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (!context->listener) return AUDIO_NO_LISTENER;
  context->listener_front = vec(front);
  context->listener_up = vec(up);
  context->listener->SetPose(context->listener_position, context->listener_front, context->listener_up);
  // Has to follow SetPose, since the rotation is computed from the listener's updated world
  // matrix.
  updateAmbisonicRotation(context);
  return AUDIO_OK;
}

int audio_set_listener_pose(audio_context* context, const float* position, const float* front,
                            const float* up) {
  if (!context) return AUDIO_NULL_CONTEXT;
  if (!context->listener) return AUDIO_NO_LISTENER;
  context->listener_position = vec(position);
  context->listener_front = vec(front);
  context->listener_up = vec(up);
  context->listener->SetPose(context->listener_position, context->listener_front, context->listener_up);
  updateAmbisonicRotation(context);
  return AUDIO_OK;
}

int audio_commit_scene(audio_context* context) { return context ? AUDIO_OK : AUDIO_NULL_CONTEXT; }

// Frees the context with all it owns, so its pointer and those of its sources are invalid
// afterwards. Null is reported as an invalid argument here, not as a null context.
int audio_destroy(audio_context* context) {
  if (!context) return AUDIO_INVALID_ARGUMENT;
  delete context;
  return AUDIO_OK;
}

}  // extern "C"
