# hnq_model_from_json(<output.bin> <input.json>)
# Builds an engine-format model from its JSON text at build time with
# `flatc --binary` over the engine schema. The output can be listed among the
# sources or dependencies of any target.
function(hnq_model_from_json output input)
  get_filename_component(out_dir ${output} DIRECTORY)
  get_filename_component(stem ${input} NAME_WE)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/.flatc_${stem}
    COMMAND ${HNQ_FLATC} --binary --no-warnings -o ${out_dir}/.flatc_${stem} ${HNQ_MODEL_ROOT_SCHEMA} ${input}
    COMMAND ${CMAKE_COMMAND} -E rename ${out_dir}/.flatc_${stem}/${stem}.bin ${output}
    DEPENDS ${input} ${HNQ_MODEL_SCHEMAS}
    COMMENT "flatc --binary: ${stem}"
    VERBATIM)
endfunction()
