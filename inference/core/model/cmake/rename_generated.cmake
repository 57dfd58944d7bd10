# Copies the headers flatc generated for the model schema into the include tree,
# giving the op-parameter union the engine's names:
#   ModelOp::params_type()        -> ModelOp::paramsType()
#   ModelOp::params_as_<Table>()  -> ModelOp::paramsAs<Table>()
#   OpParamsUnion                 -> OpParamsHolder, with reset(), set() and as<Table>()
# A holder unpacked from an op whose type byte names a member but whose table is
# absent (a valid buffer) has a type and no object; packing or copying it must
# not reach through the null object: packing leaves its table out, copying
# copies the type alone, and comparing compares the absent objects.
# The verifier refuses union type values above the last member (flatc lets
# them pass for forward compatibility; this format has no later members).
# Verification checks vectors for 4-byte alignment only, so the elements of an
# int64 vector may sit on a 4-byte boundary; the object form copies them byte
# by byte instead of loading them as 8-byte values.
# It also checks that every field named x<offset> sits at that vtable offset.
# It also writes model_tables.inc, one HNQ_MODEL_TABLE(<Table>) line per table
# of the schema, from which the pack<Table>/create<Table> names are made.
# Inputs: RAW_DIR (flatc output), OUT_DIR (final headers), SCHEMAS (list of .fbs).
cmake_minimum_required(VERSION 3.25)

file(GLOB headers "${RAW_DIR}/*_generated.h")
if(NOT headers)
  message(FATAL_ERROR "no generated headers in ${RAW_DIR}")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
set(renamed_union FALSE)
foreach(header IN LISTS headers)
  file(READ "${header}" text)
  string(REPLACE "params_type" "paramsType" text "${text}")
  string(REPLACE "params_as_" "paramsAs" text "${text}")
  if(text MATCHES "OpParamsUnion")
    set(renamed_union TRUE)
    string(REPLACE "OpParamsUnion" "OpParamsHolder" text "${text}")
    string(REPLACE "Reset()" "reset()" text "${text}")
    string(REPLACE "void Set(T&& val)" "void set(T&& val)" text "${text}")
    string(REGEX REPLACE "([ *])As([A-Z][A-Za-z0-9]*)\\(\\)" "\\1as\\2()" text "${text}")
    set(pack_head "OpParamsHolder::Pack(flatbuffers::FlatBufferBuilder &_fbb, const flatbuffers::rehasher_function_t *_rehasher) const {\n  (void)_rehasher;\n  switch (type) {")
    set(copy_head "OpParamsHolder::OpParamsHolder(const OpParamsHolder &u) : type(u.type), value(nullptr) {\n  switch (type) {")
    set(compare_head "operator==(const OpParamsHolder &lhs, const OpParamsHolder &rhs) {\n  if (lhs.type != rhs.type) return false;\n")
    set(verify_tail "      return verifier.VerifyTable(ptr);\n    }\n    default: return true;\n  }\n}")
    foreach(head IN ITEMS pack_head copy_head compare_head verify_tail)
      string(FIND "${text}" "${${head}}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "unexpected shape of the generated OpParamsHolder (${head})")
      endif()
    endforeach()
    string(REPLACE "${pack_head}" "OpParamsHolder::Pack(flatbuffers::FlatBufferBuilder &_fbb, const flatbuffers::rehasher_function_t *_rehasher) const {\n  (void)_rehasher;\n  if (value == nullptr) return 0;\n  switch (type) {" text "${text}")
    string(REPLACE "${verify_tail}" "      return verifier.VerifyTable(ptr);\n    }\n    default: return false;\n  }\n}" text "${text}")
    string(REPLACE "${compare_head}" "${compare_head}  if (lhs.value == nullptr || rhs.value == nullptr) return lhs.value == rhs.value;\n" text "${text}")
    string(REPLACE "${copy_head}" "OpParamsHolder::OpParamsHolder(const OpParamsHolder &u) : type(u.type), value(nullptr) {\n  if (u.value == nullptr) return;\n  switch (type) {" text "${text}")
  endif()
  set(int64_load "_o->int64s[_i] = _e->Get(_i);")
  if(text MATCHES "auto _e = int64s\\(\\);")
    string(FIND "${text}" "${int64_load}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "unexpected shape of the generated TensorData::UnPackTo")
    endif()
    string(REPLACE "${int64_load}" "std::memcpy(&_o->int64s[_i], _e->Data() + _i * sizeof(int64_t), sizeof(int64_t)); _o->int64s[_i] = flatbuffers::EndianScalar(_o->int64s[_i]);" text "${text}")
  endif()
  string(REGEX MATCHALL "VT_X[0-9]+ = [0-9]+" slots "${text}")
  foreach(slot IN LISTS slots)
    string(REGEX REPLACE "VT_X([0-9]+) = ([0-9]+)" "\\1;\\2" pair "${slot}")
    list(GET pair 0 named)
    list(GET pair 1 actual)
    if(NOT named EQUAL actual)
      message(FATAL_ERROR "schema: field x${named} sits at vtable offset ${actual}")
    endif()
  endforeach()
  get_filename_component(name "${header}" NAME)
  file(WRITE "${OUT_DIR}/${name}" "${text}")
endforeach()
if(NOT renamed_union)
  message(FATAL_ERROR "the generated headers hold no OpParamsUnion")
endif()

set(list "// Generated from the model schema: one line per table.\n")
foreach(schema IN LISTS SCHEMAS)
  file(STRINGS "${schema}" lines REGEX "^table [A-Za-z0-9]+")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^table ([A-Za-z0-9]+).*" "\\1" table "${line}")
    string(APPEND list "HNQ_MODEL_TABLE(${table})\n")
  endforeach()
endforeach()
file(WRITE "${OUT_DIR}/model_tables.inc" "${list}")
