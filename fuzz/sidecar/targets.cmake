# The sidecar's and the node layer's byte- and value-level cores.
set(dir ${CMAKE_CURRENT_LIST_DIR})

ovra_fuzz_target(fuzz_sidecar_request_framing
  SOURCES ${dir}/request_framing.cpp
  LIBS sidecar_core
  SEEDS ${dir}/seeds/request_framing
  DICT ${dir}/http.dict)

ovra_fuzz_target(fuzz_sidecar_response_relay
  SOURCES ${dir}/response_relay.cpp
  LIBS sidecar_core
  SEEDS ${dir}/seeds/response_relay
  DICT ${dir}/http.dict)

ovra_fuzz_target(fuzz_sidecar_rewrite_hook
  SOURCES ${dir}/rewrite_hook.cpp
  LIBS sidecar_core
  SEEDS ${dir}/seeds/rewrite_hook
  DICT ${dir}/http.dict)

ovra_fuzz_target(fuzz_sidecar_event_encoder
  SOURCES ${dir}/event_encoder.cpp
  LIBS sidecar_core
  SEEDS ${dir}/seeds/event_encoder
  DICT ${dir}/text.dict)

ovra_fuzz_target(fuzz_sidecar_quote_format
  SOURCES ${dir}/quote_format.cpp
  LIBS sidecar_core
  SEEDS ${dir}/seeds/quote_format
  DICT ${dir}/text.dict)

# The decoders are internal to the node layer: reach them as its tests do.
ovra_fuzz_target(fuzz_node_localapi_decode
  SOURCES ${dir}/localapi_decode.cpp
  LIBS tailnet_node nlohmann_json::nlohmann_json
  SEEDS ${dir}/seeds/localapi_decode
  DICT ${dir}/localapi.dict)
target_include_directories(fuzz_node_localapi_decode PRIVATE ${CMAKE_SOURCE_DIR}/tailnet-node/src)
