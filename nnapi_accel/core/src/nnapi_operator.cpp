/*
 * Defines the pure virtual destructor, which derived destructors call, and a default shape update
 * that does nothing.
 */
#include "nnapi_operator.h"

namespace QIV {

NNAPIOperator::~NNAPIOperator() {
    outputs.clear();
    inputs.clear();
}

void NNAPIOperator::update_output_shape(QIVModel&) {}

}  // namespace QIV
