/*
 * Defines the linker names of libvips, libvips-cpp and GObject functions as small assembly
 * trampolines, and opens the real library only when one of them is first called. Each trampoline
 * jumps through its own slot; a slot that still holds its stub leads to tsm_vips_load_for, which
 * has load_and_start run once to fill the slots with the real addresses, and then the interrupted
 * call goes on. Later calls cost one extra indirect jump. The assembly is written for x86-64 and
 * its System V calling convention.
 */
#include "imaging/vips_on_demand.h"

#include "imaging/codecs.h"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

// Every libvips, libvips-cpp and GObject function the decoders and the main program call, by its
// linker name.
// VOption's two destructors stand in its virtual table, which the program carries itself.
#define TSM_VIPS_FUNCTIONS(X)                                                                                          \
    X(vips_area_unref)                                                                                                 \
    X(vips_blob_get)                                                                                                   \
    X(vips_block_untrusted_set)                                                                                        \
    X(vips_cache_set_max)                                                                                              \
    X(vips_concurrency_set)                                                                                            \
    X(vips_error)                                                                                                      \
    X(vips_error_buffer)                                                                                               \
    X(vips_error_clear)                                                                                                \
    X(vips_image_copy_memory)                                                                                          \
    X(vips_image_get_bands)                                                                                            \
    X(vips_image_get_blob)                                                                                             \
    X(vips_image_get_format)                                                                                           \
    X(vips_image_get_height)                                                                                           \
    X(vips_image_get_int)                                                                                              \
    X(vips_image_get_interpretation)                                                                                   \
    X(vips_image_get_string)                                                                                           \
    X(vips_image_get_typeof)                                                                                           \
    X(vips_image_get_width)                                                                                            \
    X(vips_image_hasalpha)                                                                                             \
    X(vips_image_new_from_memory)                                                                                      \
    X(vips_image_new_from_memory_copy)                                                                                 \
    X(vips_image_set_blob_copy)                                                                                        \
    X(vips_image_set_double)                                                                                           \
    X(vips_image_set_int)                                                                                              \
    X(vips_image_write_to_memory)                                                                                      \
    X(vips_init)                                                                                                       \
    X(vips_object_get_type)                                                                                            \
    X(vips_version)                                                                                                    \
    X(_ZN4vips6VImage15new_from_bufferEPKvmPKcPNS_7VOptionE)                                                          \
    X(_ZN4vips6VImage15new_from_sourceENS_7VSourceEPKcPNS_7VOptionE)                                                  \
    X(_ZN4vips7VOption3setEPKcd)                                                                                       \
    X(_ZN4vips7VOption3setEPKci)                                                                                       \
    X(_ZN4vips7VSource19new_from_descriptorEi)                                                                         \
    X(_ZN4vipsrsENS_6VImageEd)                                                                                         \
    X(_ZNK4vips6VImage11colourspaceE18VipsInterpretationPNS_7VOptionE)                                                \
    X(_ZNK4vips6VImage11premultiplyEPNS_7VOptionE)                                                                    \
    X(_ZNK4vips6VImage12extract_bandEiPNS_7VOptionE)                                                                  \
    X(_ZNK4vips6VImage13unpremultiplyEPNS_7VOptionE)                                                                  \
    X(_ZNK4vips6VImage14bandjoin_constESt6vectorIdSaIdEEPNS_7VOptionE)                                                \
    X(_ZNK4vips6VImage4castE14VipsBandFormatPNS_7VOptionE)                                                            \
    X(_ZNK4vips6VImage4copyEPNS_7VOptionE)                                                                            \
    X(_ZNK4vips6VImage4cropEiiiiPNS_7VOptionE)                                                                        \
    X(_ZNK4vips6VImage5embedEiiiiPNS_7VOptionE)                                                                       \
    X(_ZNK4vips6VImage6resizeEdPNS_7VOptionE)                                                                         \
    X(_ZNK4vips6VImage7autorotEPNS_7VOptionE)                                                                         \
    X(_ZN4vips6VImage11new_matrixvEiiz)                                                                               \
    X(_ZN4vips6VImage13new_from_fileEPKcPNS_7VOptionE)                                                                \
    X(_ZN4vips6VImage8jpegloadEPKcPNS_7VOptionE)                                                                      \
    X(_ZN4vips7VOption3setEPKcb)                                                                                      \
    X(_ZN4vipsgtENS_6VImageEd)                                                                                        \
    X(_ZN4vipsmiENS_6VImageES0_)                                                                                      \
    X(_ZN4vipsmlENS_6VImageEd)                                                                                        \
    X(_ZN4vipsplENS_6VImageES0_)                                                                                      \
    X(_ZNK4vips6VImage10ifthenelseES0_S0_PNS_7VOptionE)                                                               \
    X(_ZNK4vips6VImage15jpegsave_bufferEPNS_7VOptionE)                                                                \
    X(_ZNK4vips6VImage15write_to_bufferEPKcPPvPmPNS_7VOptionE)                                                        \
    X(_ZNK4vips6VImage3absEPNS_7VOptionE)                                                                             \
    X(_ZNK4vips6VImage4convES0_PNS_7VOptionE)                                                                         \
    X(_ZNK4vips6VImage5roundE18VipsOperationRoundPNS_7VOptionE)                                                       \
    X(_ZNK4vips6VImage6insertES0_iiPNS_7VOptionE)                                                                     \
    X(_ZNK4vips6VImage7convsepES0_PNS_7VOptionE)                                                                      \
    X(_ZNK4vips6VImage7flattenEPNS_7VOptionE)                                                                         \
    X(_ZNK4vips6VImage9gaussblurEdPNS_7VOptionE)                                                                      \
    X(_ZN4vips7VOptionD0Ev)                                                                                            \
    X(_ZN4vips7VOptionD1Ev)                                                                                            \
    X(g_object_ref)                                                                                                    \
    X(g_object_unref)                                                                                                  \
    X(g_type_check_instance_is_a)

// Each function jumps through its slot. A slot first holds a stub that names the function and
// enters the loader; the loader fills every slot and the call goes on where the slot now points.
#define TSM_VIPS_TRAMPOLINE(name)                                                                                      \
    ".globl " #name "\n"                                                                                               \
    ".type " #name ", @function\n"                                                                                     \
    ".p2align 4\n" #name ":\n"                                                                                         \
    "    jmp *tsm_vips_slot_" #name "(%rip)\n"                                                                         \
    "tsm_vips_first_" #name ":\n"                                                                                      \
    "    lea tsm_vips_name_" #name "(%rip), %r11\n"                                                                    \
    "    jmp tsm_vips_enter_loader\n"                                                                                  \
    ".pushsection .data\n"                                                                                             \
    ".p2align 3\n"                                                                                                     \
    ".globl tsm_vips_slot_" #name "\n"                                                                                 \
    ".hidden tsm_vips_slot_" #name "\n"                                                                                \
    "tsm_vips_slot_" #name ":\n"                                                                                       \
    "    .quad tsm_vips_first_" #name "\n"                                                                             \
    ".popsection\n"                                                                                                    \
    ".pushsection .rodata\n"                                                                                           \
    "tsm_vips_name_" #name ":\n"                                                                                       \
    "    .asciz \"" #name "\"\n"                                                                                       \
    ".popsection\n"

// The loader's entry keeps every argument register (integer, vector, and %al of a variadic call)
// across the load, then jumps to the function with the caller's return address still on the stack.
// VOption's virtual table is the program's own: the class's objects are made by inline code here.
asm(".text\n" TSM_VIPS_FUNCTIONS(TSM_VIPS_TRAMPOLINE) R"(
    .p2align 4
    .type tsm_vips_enter_loader, @function
tsm_vips_enter_loader:
    push %rbp
    mov %rsp, %rbp
    push %rdi
    push %rsi
    push %rdx
    push %rcx
    push %r8
    push %r9
    push %rax
    push %r10
    sub $128, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    mov %r11, %rdi
    call tsm_vips_load_for
    mov %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    add $128, %rsp
    pop %r10
    pop %rax
    pop %r9
    pop %r8
    pop %rcx
    pop %rdx
    pop %rsi
    pop %rdi
    pop %rbp
    jmp *%r11
    .size tsm_vips_enter_loader, .-tsm_vips_enter_loader

    .section .data.rel.ro
    .p2align 3
    .globl _ZTVN4vips7VOptionE
    .type _ZTVN4vips7VOptionE, @object
    .size _ZTVN4vips7VOptionE, 32
_ZTVN4vips7VOptionE:
    .quad 0
    .quad tsm_vips_voption_type
    .quad _ZN4vips7VOptionD1Ev
    .quad _ZN4vips7VOptionD0Ev
    .p2align 3
tsm_vips_voption_type:
    .quad _ZTVN10__cxxabiv117__class_type_infoE+16
    .quad tsm_vips_voption_type_name
    .section .rodata
tsm_vips_voption_type_name:
    .asciz "N4vips7VOptionE"
    .text
)");

// The slots are defined by the assembly above; C linkage makes these names match its labels. Each
// is a writable, 8-byte aligned word (.p2align 3, 2^3 = 8), so a trampoline running in another
// thread reads either the stub's address or the real one, never a mixture.
#define TSM_VIPS_SLOT_DECLARATION(name) extern "C" void* tsm_vips_slot_##name;
// The same list expands into the trampolines, these declarations and the table below, so one new
// X(...) line adds a function everywhere. X(vips_init) yields the function vips_init, the slot
// tsm_vips_slot_vips_init and the text "vips_init". A function that start_vips calls must be
// entered in STARTING as well.
TSM_VIPS_FUNCTIONS(TSM_VIPS_SLOT_DECLARATION)

namespace {

// Ties a linker name to the place where its address is kept. The name serves both the dlsym()
// lookup and the search in tsm_vips_load_for, so it has to be the mangled one for C++ functions.
struct Slot {
    const char* name;
    // The slot's address, not its content: the table can stay constant while the slots change.
    void** slot;
};

#define TSM_VIPS_SLOT_ENTRY(name) Slot {#name, &tsm_vips_slot_##name},
// Being constexpr, the table needs no code to run at start-up and is ready even if a static
// initialiser makes the first libvips call.
constexpr Slot SLOTS[] = {TSM_VIPS_FUNCTIONS(TSM_VIPS_SLOT_ENTRY)};

// Ends the process instead of throwing, because the callers sit beneath the assembly entry. That
// entry carries no unwind information, so an exception could not travel through it to the code
// that made the libvips call.
[[noreturn]] void give_up(const char* what, const char* detail)
{
    // dlerror() may return null, which must not reach a %s.
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, detail ? detail : "");
    std::abort();
}

// What start_vips calls.
bool starts_vips(const char* name)
{
    // This list has to cover whatever listed function start_vips calls. Those calls are made while
    // load_and_start is still running inside std::call_once; one whose slot still held its stub
    // would enter the loader again on the same thread and wait for itself forever.
    constexpr const char* STARTING[] = {"vips_version", "vips_init", "vips_error_buffer", "vips_cache_set_max",
                                        "vips_block_untrusted_set", "vips_concurrency_set"};
    // Compares the characters, since equal string literals need not share one address.
    return std::any_of(std::begin(STARTING), std::end(STARTING),
                       [name](const char* starting) { return std::strcmp(starting, name) == 0; });
}

// Runs once, inside std::call_once. Depending on vips_start_left_to_first_use() it either starts
// libvips itself between two rounds of filling, or fills all slots and leaves the start to the
// start_vips call that is already under way.
void load_and_start()
{
    // libvips-cpp brings libvips and GObject along; 42 is the library's version for all of 8.x.
    void* library = dlopen("libvips-cpp.so.42", RTLD_NOW | RTLD_LOCAL);
    // The handle is not closed later on: the slots point into the library for the rest of the
    // process. RTLD_NOW makes unresolved functions show up here, not in the middle of decoding.
    if (!library)
        give_up("libvips did not load", dlerror());
    // The functions that start libvips first; the others only once it has started, so that
    // another thread's call waits for the start instead of running ahead of it.
    const auto fill = [library](bool starting) {
        for (const Slot& slot : SLOTS) {
            // The two rounds split the table between them: fill(true) takes the names in STARTING,
            // fill(false) the others, so together they reach each slot exactly once.
            if (starts_vips(slot.name) != starting)
                continue;
            // Searching through the library's handle matters: a search of the whole program could
            // find the trampoline of the same name defined above, and a slot pointing to its own
            // trampoline would jump in a circle.
            void* function = dlsym(library, slot.name);
            if (!function)
                give_up("libvips lacks a function", slot.name);
            // From here on the trampoline jumps straight to the real function. A thread that read
            // the stub's address just before still gets there: it enters the loader, passes the
            // finished std::call_once and picks up the address stored here. The release order
            // pairs with the acquire load in tsm_vips_load_for.
            __atomic_store_n(slot.slot, function, __ATOMIC_RELEASE);
        }
    };
    // Suppose a worker's first call is vips_image_get_width. This round makes vips_init and its
    // companions real, start_vips() below uses them, and the last round fills
    // vips_image_get_width. A second thread calling that function meanwhile still meets the stub
    // and is held in std::call_once until all of this is done.
    fill(true);
    // Otherwise the first call came from start_vips itself, which goes on.
    if (!tsm::detail::vips_start_left_to_first_use()) {
        // No start is awaited on this branch, so other libvips work has to be held back by the
        // callers until their start_vips has returned.
        fill(false);
        return;
    }
    // Were the exception to leave this function, std::call_once would count the run as not done
    // and pass it on towards the assembly entry.
    try {
        tsm::detail::start_vips();
    } catch (const std::exception& error) {
        // The call under way cannot fail in the caller's terms: a worker without libvips ends, and
        // its pool reports the photo's failure.
        give_up("libvips did not start", error.what());
    }
    fill(false);
}

} // namespace

// The loader, called from the entry above with the name of the function asked for.
extern "C" void* tsm_vips_load_for(const char* name)
{
    // The entry calls this with the stack aligned as the convention demands: return address 8,
    // nine pushes 72 and the vector area 128 bytes make 208, or 13 * 16. Another single push there
    // would break that. It keeps only the low 128 bits of xmm0 to xmm7, enough for the double
    // arguments of the listed functions but not for wider vectors.
    static std::once_flag once;
    // Does two jobs: the first caller loads, and callers arriving meanwhile block until the slots
    // are filled. Past this line the search below therefore finds real addresses, not stubs.
    std::call_once(once, load_and_start);
    // A linear search is enough, since only calls that came through a stub get here. The address
    // returned in %rax is moved to %r11, which carries no argument, so the entry can restore the
    // argument registers and then jump.
    for (const Slot& slot : SLOTS)
        if (std::strcmp(slot.name, name) == 0)
            return __atomic_load_n(slot.slot, __ATOMIC_ACQUIRE);
    // Not reached from a trampoline, whose name comes from the same list as SLOTS.
    give_up("no slot for", name);
}

namespace tsm::detail {

// Opens nothing by itself; it only passes the choice on. load_and_start asks for that choice a
// single time, during the first libvips call that enters the loader, so a call to this function
// after that has no effect on the loading.
void load_vips_on_first_use()
{
    leave_vips_start_to_first_use();
}

} // namespace tsm::detail
