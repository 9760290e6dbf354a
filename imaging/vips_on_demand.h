#pragma once

// libvips loaded on first use, for the decoder program only (x86-64 Linux). libvips and the
// eighty-odd libraries it needs cost a worker more to load and relocate than a CR3 card costs to
// decode, and the CR3 card's road never calls it. The decoder program defines every libvips,
// libvips-cpp and GObject function the decoders call as a jump through a slot; the first call
// through any slot loads libvips, fills every slot, starts libvips with the decoders' settings
// (codecs.h) and goes on to the real function. A function missing from the list makes the linker
// ask for libvips at start again: the program still works, and the decoder program's test fails.
//
// Thread contract: any thread may make the first call; the others wait for the load.
namespace tsm::detail {

// From now on ensure_codecs leaves libvips alone; its first use loads and starts it.
void load_vips_on_first_use();

} // namespace tsm::detail
