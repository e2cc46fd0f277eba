# quillmere_fuzz(<name> SOURCES <src files the target needs>) — the target's own file is fuzz/<name>.cpp
quillmere_fuzz(l2_decode SOURCES ${PROJECT_SOURCE_DIR}/src/relay/l2_types.cpp ${PROJECT_SOURCE_DIR}/src/relay/msgpack_reader.cpp ${PROJECT_SOURCE_DIR}/src/core/logging.cpp)
quillmere_fuzz(term_input SOURCES ${PROJECT_SOURCE_DIR}/src/term/input.cpp ${PROJECT_SOURCE_DIR}/src/term/utf8.cpp
  LIBS PkgConfig::UTF8PROC)
quillmere_fuzz(tws_frames SOURCES ${PROJECT_SOURCE_DIR}/src/broker/tws/wire.cpp ${PROJECT_SOURCE_DIR}/src/broker/tws/messages.cpp)
quillmere_fuzz(ibkr_rtvolume SOURCES ${PROJECT_SOURCE_DIR}/src/broker/ibkr_convert.cpp)
quillmere_fuzz(sim_tws_requests SOURCES ${PROJECT_SOURCE_DIR}/tools/quillmere-sim/tws_wire.cpp)
quillmere_fuzz(qmrec_read SOURCES ${PROJECT_SOURCE_DIR}/src/record/format.cpp ${PROJECT_SOURCE_DIR}/src/record/msgpack_writer.cpp ${PROJECT_SOURCE_DIR}/src/relay/msgpack_reader.cpp
  ${PROJECT_SOURCE_DIR}/src/relay/l2_types.cpp ${PROJECT_SOURCE_DIR}/src/relay/l2_records.cpp ${PROJECT_SOURCE_DIR}/src/model/book.cpp ${PROJECT_SOURCE_DIR}/src/core/logging.cpp
  ${PROJECT_SOURCE_DIR}/src/qmrec/exports.cpp ${PROJECT_SOURCE_DIR}/src/qmrec/csv.cpp ${PROJECT_SOURCE_DIR}/src/qmrec/times.cpp
  LIBS zstd tl::expected)
quillmere_fuzz(quic_url SOURCES ${PROJECT_SOURCE_DIR}/src/relay/quic_url.cpp ${PROJECT_SOURCE_DIR}/src/core/logging.cpp)
quillmere_fuzz(settings_file SOURCES ${PROJECT_SOURCE_DIR}/src/config/config.cpp
  ${PROJECT_SOURCE_DIR}/src/model/alerts.cpp ${PROJECT_SOURCE_DIR}/src/model/book.cpp LIBS CLI11::CLI11 nlohmann_json::nlohmann_json)
