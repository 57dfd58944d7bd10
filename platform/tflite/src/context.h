// What a delegate sees of the graph it is asked to take over.
#pragma once

#include "graph.h"

struct TfLiteContext {
  tflite::internal::Graph* graph;
  tflite::ErrorReporter* error_reporter;
};
