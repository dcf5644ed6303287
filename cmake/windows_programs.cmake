# The link options every Windows program is built with, included by the
# top-level CMakeLists.txt and by tests/windows/contract/, a project of its
# own.
# Every program is built the same, byte for byte, wherever and whenever it
# is built: no time stamp in the PE header (nothing else carries a time or
# a path). Each keeps ASLR (dynamic base, with its relocations) and DEP;
# the 64-bit ones ask for the high-entropy address range too.
add_link_options(-Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--enable-reloc-section -Wl,--nxcompat)
# The header names the Windows the programs are written for, Windows 7
# (6.1), as the manifest does: a program that declares an older version
# (the linker's default is NT 4.0 for 32 bits) gets the behaviour Windows
# keeps for programs of that age.
add_link_options(-Wl,--major-os-version,6 -Wl,--minor-os-version,1
  -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  add_link_options(-Wl,--high-entropy-va)
endif()
