// Everything of the engine's model format: schema types, names, data-type codes,
// verification and validation, object form and packers.
#pragma once

#include "hnq_model/data_type.h"
#include "hnq_model/names.h"
#include "hnq_model/object_form.h"
#include "hnq_model/schema.h"
#include "hnq_model/verify.h"
