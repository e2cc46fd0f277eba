# quillmere_fuzz(<name> SOURCES <src files the target needs>) — the target's own file is fuzz/<name>.cpp
