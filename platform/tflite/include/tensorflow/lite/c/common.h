// The C types TensorFlow Lite shares between its interpreter, its kernels and
// its delegates: statuses, tensors with their shapes, and the delegate record.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum TfLiteStatus {
  kTfLiteOk = 0,
  kTfLiteError = 1,
  kTfLiteDelegateError = 2,
  kTfLiteApplicationError = 3,
} TfLiteStatus;

typedef enum {
  kTfLiteNoType = 0,
  kTfLiteFloat32 = 1,
  kTfLiteInt32 = 2,
  kTfLiteUInt8 = 3,
  kTfLiteInt64 = 4,
  kTfLiteString = 5,
  kTfLiteBool = 6,
  kTfLiteInt16 = 7,
  kTfLiteComplex64 = 8,
  kTfLiteInt8 = 9,
  kTfLiteFloat16 = 10,
} TfLiteType;

// A shape: `size` dimensions in `data`, allocated with TfLiteIntArrayCreate.
typedef struct TfLiteIntArray {
  int size;
  int data[];
} TfLiteIntArray;

TfLiteIntArray* TfLiteIntArrayCreate(int size);
void TfLiteIntArrayFree(TfLiteIntArray* a);

typedef union TfLitePtrUnion {
  int32_t* i32;
  int64_t* i64;
  float* f;
  char* raw;
  const char* raw_const;
  uint8_t* uint8;
  bool* b;
  int16_t* i16;
  int8_t* int8;
  void* data;
} TfLitePtrUnion;

typedef enum TfLiteAllocationType {
  kTfLiteMemNone = 0,
  kTfLiteMmapRo,       // constant data read in place from the model
  kTfLiteArenaRw,      // working memory owned by the interpreter
  kTfLiteArenaRwPersistent,
  kTfLiteDynamic,
} TfLiteAllocationType;

typedef struct TfLiteTensor {
  TfLiteType type;
  TfLitePtrUnion data;
  TfLiteIntArray* dims;
  TfLiteAllocationType allocation_type;
  size_t bytes;
  const char* name;
} TfLiteTensor;

typedef struct TfLiteContext TfLiteContext;  // opaque here
typedef struct TfLiteDelegate TfLiteDelegate;

// A delegate: the interpreter calls Prepare once, from
// ModifyGraphWithDelegate, to let the delegate take over the graph.
struct TfLiteDelegate {
  void* data_;
  TfLiteStatus (*Prepare)(TfLiteContext* context, TfLiteDelegate* delegate);
  int64_t flags;
};

}  // extern "C"
