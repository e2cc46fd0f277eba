# quillmere_fuzz(<name> SOURCES <src files the target needs>) — the target's own file is fuzz/<name>.cpp
quillmere_fuzz(tws_frames SOURCES ${PROJECT_SOURCE_DIR}/src/tws/codec.cpp ${PROJECT_SOURCE_DIR}/src/tws/messages.cpp)
