# Link options that shrink what the programs map and touch at start.
#
# --gc-sections drops the sections no code reaches, most of them from the
# static gRPC, abseil and protobuf archives (450 KB of the daemon's text).
# -z pack-relative-relocs stores the relative relocations of the
# position-independent programs as a bitmap (DT_RELR, glibc 2.36) instead of
# 24 bytes each: the daemon's 35,000 took 400 KB of the file that the loader
# read, and kept resident, at every start. A linker or C library without it
# keeps the classic table.
include(CheckLinkerFlag)
add_link_options(-Wl,--gc-sections -Wl,-O1)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QNH_LINKER_PACKS_RELATIVE_RELOCS)
if(QNH_LINKER_PACKS_RELATIVE_RELOCS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
