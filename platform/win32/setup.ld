/* The layout of setup.exe (and of the programs linked like it): four
   sections instead of six, so that the file needs two fewer 512-byte
   blocks of padding.

   .text   read and execute: the code, then the read-only data and the
           import tables (the import address table is written only by the
           loader, which makes it writable while it binds the imports and
           restores the protection afterwards);
   .rsrc   the manifest and the version resource (read and write, as the
           resource compiler marks them);
   .bss    read and write, no bytes in the file: the static buffers;
   .reloc  the relocations, so that Windows can load it anywhere (ASLR).

   No section is both writable and executable. The headers still take two
   blocks: the linker's fixed MS-DOS header and stub (128 bytes), the PE
   headers (248) and four section headers (160) are 536 bytes, and three
   sections are not enough (the static buffers need a writable section of
   their own, or they would be written out as zeros). The linker fills in
   the import directory from the symbols .idata$2 and .idata$4 and the
   import address table's from .idata$5 and .idata$6, as relative
   addresses; it finds them on its own only in a section named .idata.
   Input sections named here nowhere become sections of their own, and so
   show in the program's size. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
    *(.rdata)
    *(SORT(.rdata$*))
    . = ALIGN(4);
    ".idata$2" = . - __image_base__;
    KEEP (SORT(*)(.idata$2))
    KEEP (SORT(*)(.idata$3))
    /* The end of the import directory. */
    LONG (0); LONG (0); LONG (0); LONG (0); LONG (0);
    ".idata$4" = . - __image_base__;
    KEEP (SORT(*)(.idata$4))
    ".idata$5" = . - __image_base__;
    KEEP (SORT(*)(.idata$5))
    ".idata$6" = . - __image_base__;
    KEEP (SORT(*)(.idata$6))
    /* The names of the DLLs, from each import library's tail; the other
       .idata$7 words only tie each import to its library's head while the
       linker picks the members, and are discarded below. */
    KEEP (SORT(*:*t.o)(.idata$7))
  }
  .rsrc BLOCK(__section_alignment__) :
  {
    KEEP (*(.rsrc))
    KEEP (*(.rsrc$*))
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(COMMON)
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /DISCARD/ :
  {
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
    *(.idata$7)
  }
}
