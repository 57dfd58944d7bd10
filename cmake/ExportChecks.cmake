# Every shipped library exports exactly its interface (the lists in exports/)
# and needs no substitute that a device lacks. One test per library, under its
# module's label; release builds only, as the sanitizers' runtimes add symbols
# of their own.

# The host's plug-ins export nothing (they register from static initialisers)
# but for the audio enhancement plug-in's effect library, the Audio Vivid
# plug-in's binaural renderer and the VVC plug-in's decoder library (its test
# build over the double of that library exports the same).
foreach(_plugin orvia_plugin_sr_filter plugin.map
                orvia_plugin_normal_sr_filter plugin.map
                orvia_plugin_zel_filter plugin.map
                orvia_plugin_audio_enhance_filter audio_enhance.map
                orvia_plugin_vivid_filter vivid.map
                orvia_plugin_vvc_codec vvc_plugin.map
                vvc_plugin_fake_decoder vvc_plugin.map)
  if(NOT _map_next)
    set(_plugin_target ${_plugin})
    set(_map_next TRUE)
    continue()
  endif()
  set(_map_next FALSE)
  if(TARGET ${_plugin_target})
    target_link_options(${_plugin_target} PRIVATE
      -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/exports/${_plugin})
    set_property(TARGET ${_plugin_target} APPEND PROPERTY
      LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exports/${_plugin})
  endif()
endforeach()

if(ORVIA_SANITIZE OR ORVIA_KERNELS_ONLY OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(BASH_PROGRAM bash REQUIRED)

# Substitutes with no device counterpart: no shipped library may need them.
set(_forbidden)
foreach(sub android_sys orvia_egl_android)
  if(TARGET ${sub})
    list(APPEND _forbidden --forbid $<TARGET_FILE_NAME:${sub}>)
  endif()
endforeach()
# What Android's C library gives and glibc lacks; the process supplies it.
set(_libc --libc __system_property_get)

# library target, module label
set(_shipped
  SRQIV sr_engine
  SRQIVExt nnapi_accel
  SRQIVMate sr_model_container
  srlite sr_lite
  orvia_plugin_sr_filter sr_filter
  orvia_plugin_normal_sr_filter sr_filter
  orvia_plugin_zel_filter zel_filter
  orvia_plugin_audio_enhance_filter audio_enhance
  orvia_plugin_vivid_filter vivid_filter
  orvia_plugin_vvc_codec vvc
  vvc_plugin_fake_decoder vvc
  orvia_plugin_av3a_codec av3a)
while(_shipped)
  list(POP_FRONT _shipped _target _label)
  if(NOT TARGET ${_target})
    continue()
  endif()
  set(_list ${CMAKE_CURRENT_LIST_DIR}/exports/lib${_target}.txt)
  if(_target STREQUAL vvc_plugin_fake_decoder)
    # The test build of the VVC plug-in must export what the shipped one does.
    set(_list ${CMAKE_CURRENT_LIST_DIR}/exports/liborvia_plugin_vvc_codec.txt)
  endif()
  # libSRQIV carries the engine's expression layer and modules, hidden.
  set(_holds)
  if(_target STREQUAL SRQIV AND TARGET hnq_express)
    set(_holds --holds "hnq::express::")
  endif()
  add_test(NAME ${_target}_exports_test
    COMMAND ${BASH_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh
            $<TARGET_FILE:${_target}> ${_list} ${_forbidden} ${_libc} ${_holds})
  set_tests_properties(${_target}_exports_test PROPERTIES LABELS ${_label} TIMEOUT 60)
endwhile()
