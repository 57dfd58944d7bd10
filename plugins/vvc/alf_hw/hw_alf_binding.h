// The binding of the optional vendor ALF library libalf.vore.so: each frame
// context loads it when the decoder is created with hardware ALF wanted, and
// every failure turns hardware ALF off for the whole decoder (the shared
// use_mvpu word goes from 1 to 0 and never back), so later pictures take the
// CPU loop filter.
//
// Where the decoder calls it: VvcDecoder::create calls bindHardwareAlf once per
// frame context before making its block-decoder context, and destroy calls
// releaseHardwareAlf; the CTU job of a qualifying picture's last region calls
// hwAlfSubmit with the records of hw_alf_request.h in place of the software ALF
// (stage 9) and waits for its result at once (hwAlfSync with
// kHwAlfSyncFinish), before the picture counts as reconstructed; the region
// jobs of a later picture wait for their references the same way before
// motion compensation (kHwAlfSyncInter). Because a picture leaves
// reconstruction with its hardware result in hand, output, the drain and
// the highest-sub-layer pictures have nothing left to wait for and make no
// call of their own.
#pragma once

#include <cstdint>

#include "hw_alf_request.h"

extern "C" {
typedef int (*voreCreateAlfProcessorFn)(void** processor, const char* token);
typedef int (*voreDoProcessFn)(void* processor, void* request, void* table, int word,
                               void* request2, void* table2);
typedef int (*voreSyncLastFrameResultExtFn)(void* processor, int poc);
typedef int (*voreGetVersionFn)(void);
typedef int (*voreDestoryAlfProcessorFn)(void* processor);
typedef int (*voreInitProcessorFn)(void* processor);
}

struct HwAlfBinding {
  // The decoder's use_mvpu word, shared by every frame context and any thread
  // that reconstructs: read and cleared only through atomic operations
  // (hwAlfOn and the failure paths here).
  int32_t* mvpuEnabled;
  int32_t minVersion;    // enable_submodule_version_num, -1 when not set
  void* processor;
  void* library;
  voreCreateAlfProcessorFn voreCreateAlfProcessor;
  voreDoProcessFn voreDoProcess;
  voreSyncLastFrameResultExtFn voreSyncLastFrameResultExt;
  voreGetVersionFn voreGetVersion;
  voreDestoryAlfProcessorFn voreDestoryAlfProcessor;
  voreInitProcessorFn voreInitProcessor;
  int index;
  void* pool;
  int poolThreads;
};

// Binds the library for one frame context. `useMvpu` is the decoder's word
// (left alone when 0; cleared on any failure). Always 0.
int bindHardwareAlf(HwAlfBinding* binding, int32_t* useMvpu, int32_t minVersion, void* pool,
                    int poolThreads, int index);

// Whether hardware ALF is still on for the binding's decoder (atomic read of
// its use_mvpu word; false for a null binding).
bool hwAlfOn(const HwAlfBinding* binding);

// Destroys the binding's processor, if any (the library stays loaded).
void releaseHardwareAlf(HwAlfBinding* binding);

// Whether a picture may go to the hardware: 1920 luma samples wide, at most
// 1152 high with a height a multiple of 4, CTUs of 128, 10-bit samples, no
// picture partitioning, no virtual boundaries, ALF enabled.
bool hwAlfEligible(int width, int height, int log2CtuSize, int bitDepth, bool noPicPartition,
                   bool virtualBoundaries, bool alfEnabled);

// Hands one picture's records to the library. A failure turns hardware ALF
// off and writes "-----mvpu ALF doProcess failed with res:<n> start use cpu！"
// to the diagnostic stream (standard output). Returns the library's result.
int hwAlfSubmit(HwAlfBinding* binding, HwAlfRequest* request, HwAlfTable* table);

// Failure lines of the synchronisation sites.
extern const char kHwAlfSyncFinish[];  // the picture's own result, at the end of its reconstruction
extern const char kHwAlfSyncInter[];   // before inter prediction reads a reference

// Waits for the hardware result of the picture with `poc`. A failure turns
// hardware ALF off and logs `failureLine` at error level. Returns the
// library's result.
int hwAlfSync(HwAlfBinding* binding, int poc, const char* failureLine);
