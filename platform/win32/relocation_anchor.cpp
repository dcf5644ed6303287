// One absolute address for the 64-bit programs, so that they carry a
// relocation table and Windows loads them at a random address.
//
// 64-bit code reaches everything relative to the instruction pointer, so the
// linker finds nothing to relocate and leaves the table out; Windows then
// keeps an executable at its preferred base even though the header asks for
// ASLR. This pointer to itself gives the table one entry. The linker keeps
// it because it is named on its command line (--undefined), and the 32-bit
// program, whose code is full of absolute addresses, does not need it.
extern "C" {
extern const void* const korimba_relocation_anchor;
const void* const korimba_relocation_anchor = &korimba_relocation_anchor;
}
