// The decode pools' worker program: the decoders (and the EXIF reader they share) and nothing
// else, so that a worker starts in a fraction of the time the whole program's libraries take to
// load and relocate.

#include "imaging/codecs.h"
#include "imaging/exif.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"
#include "shell/worker_sandbox.h"
#ifdef TSM_VIPS_ON_DEMAND
#include "imaging/vips_on_demand.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace {

// What every card needs. libvips (and Qt's image plugins) come with the first photo that needs
// them: a CR3 card needs neither, and a cold folder starts a worker for every pool slot.
void warm_up()
{
    try {
        tsm::detail::ensure_codecs();
    } catch (...) {
    }
    tsm::preview_bridge_available();
    tsm::detail::thread_jpeg_decompressor();
}

} // namespace

int main(int argc, char* argv[])
{
    // The formats the decoders read (JPEG, PNG, TIFF, WebP) are built into libvips; its loadable
    // modules (HEIF, JPEG XL, PDF, ImageMagick, OpenSlide) would only add their libraries to every
    // worker that loads it. libvips looks for them under VIPSHOME's lib folder; this one has none.
    ::setenv("VIPSHOME", "/nonexistent-tsmaro-decoder-prefix", 1);
#ifdef TSM_VIPS_ON_DEMAND
    tsm::detail::load_vips_on_first_use();
#endif
    tsm::make_process_private();
    tsm::register_imaging_pool_tasks();
    // The folder's EXIF batches run in a spare of this program too.
    tsm::register_pool_task(QLatin1String(tsm::EXTRACT_METADATA_TASK), &tsm::extract_metadata_pool_task);
    tsm::set_pool_worker_warm_up(&warm_up);
    if (const auto status = tsm::serve_pool_worker_if_requested(argc, argv))
        return *status;
    std::fputs("tsmaro-decoder serves the decode pools of tsmaro and is not run by hand\n", stderr);
    return 2;
}
