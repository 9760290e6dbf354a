#pragma once

#include "retouch/retouch_worker_protocol.h"
#include "retouch/skin_retoucher.h"

#include <QList>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

// The retouch worker mode (`tsmaro --retouch-worker ARG`): the only process that loads the retouch
// models. `arguments` holds what follows the flag, at most one element: "--stdin" to serve jobs and
// commands from standard input (the window's way: one preview worker per window, one batch worker
// per run), or the path of a JSON job file run as one batch without pause or stop. It speaks
// RetouchWorkerProtocol on standard output. Returns the process's exit status: 0 when input ended
// or a batch ran, 1 after a fatal "error" event, 2 for an unknown option.
//
// Before it opens a photo the worker enters the worker sandbox: a preview worker writes nothing, a
// batch may write under its one output folder only.
//
// The pieces below are public for the tests.
// Thread contract: main runs on the process's main thread, with a reader thread for standard input
// and the batch's frame threads; BatchControl is safe from any thread.
namespace tsm {

int retouch_worker_main(const QStringList& arguments);

inline const char* const NO_RETOUCH_TASK = "Не передана задача ретуши";
inline const char* const OUT_OF_MEMORY_FRAME = "Не хватило памяти на кадр ";
inline constexpr int MAX_FRAMES_IN_WORK = 6;

// Events go to the window through this; the process writes each as one line on standard output.
using EventSink = std::function<void(const RetouchEvent&)>;

// Pause, resume and stop of a batch, set by the reader thread and read where frames are submitted.
class BatchControl {
public:
    // "pause", "resume" or "stop"; anything else is ignored. Stopping wakes a paused batch.
    void apply(const QString& command);
    // Blocks while paused; false once stopped.
    bool wait_while_paused();
    bool stopped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = true;
    bool stopped_ = false;
};

// Frames a batch keeps in work, from the logical processors, the memory in gigabytes, the largest
// frame in megapixels, whether the neural step runs and whether a model runs on the GPU.
int frame_workers(int processors, double memory_gb, double largest_megapixels, bool neural, bool gpu);
// The largest frame of the tasks in megapixels, from file headers (24 when none can be read).
double batch_megapixels(const QList<RetouchTask>& tasks);
// The memory the system can give without swapping (MemAvailable), in gigabytes; 4 when unknown.
double available_memory_gb();
int logical_processor_count();

// The one folder a batch writes into: the folder of every target. Throws RetouchError when the
// targets lie in different folders or a target is empty; none for no tasks.
std::optional<QString> batch_output_folder(const QList<RetouchTask>& tasks);

// A decoded frame with where it lies in the photo.
struct FrameRead {
    RgbFrame rgb;
    QPoint origin;
    QSize full_size;
};
// The frame of a photo: a raster file's crop at full resolution (upright, sRGB), else the whole
// photo fitted to the long-side limit (or full size), upright and sRGB. Throws on failure.
FrameRead read_frame(const QString& source, std::optional<int> max_side, std::optional<QRect> crop);

// Writes a retouched frame as a JPEG of quality 95, 4:4:4, with the source's EXIF (no
// orientation) and the sRGB profile when the source had one, through "<target>.tmp" and a rename
// that never replaces: a target that exists by then fails. A failed write leaves no ".tmp".
void write_result(const QString& target, const RgbFrame& frame, const QString& source);

// All the bytes to a descriptor, across short writes and interruptions; false on failure (errno).
bool write_fully(int fd, const QByteArray& bytes);

// The text of a failure as a frame's error shows it.
QString failure_text(const std::exception& error);
// Whether a failure is the memory running out (postponed rather than failed).
bool is_memory_exhaustion(const std::exception& error);

// One batch: up to `frames_in_work` tasks rendered at once (one after a memory failure), then the
// postponed tasks alone. `render` reads, retouches and writes one task, throwing on failure
// (std::bad_alloc or an out-of-memory decode error for memory). Sends "progress", "error",
// "stopped" and "completed"; never "finished".
void run_batch(const QList<RetouchTask>& tasks, int frames_in_work, const std::function<void(const RetouchTask&)>& render,
               BatchControl* control, const EventSink& send);

// The preview side of the worker: one decoded frame with its masks cached between jobs, and the
// whole photo's masks for 100 % crops.
class RetouchPreview {
public:
    RetouchPreview(SkinRetoucher& retoucher, EventSink send);
    // Runs one preview job; `stale` tells whether a newer job waits. Throws on failure.
    void run(const RetouchTask& task, const RetouchSettings& settings, const std::function<bool()>& stale);

private:
    struct Frame;
    struct Whole;
    void compute_masks(Frame& frame);
    void send(Frame& frame, const RgbFrame& result, bool exact);

    SkinRetoucher& retoucher_;
    EventSink send_;
    std::shared_ptr<Frame> frame_;
    std::shared_ptr<Whole> whole_;
};

// JPEG of a frame as a preview carries it: quality 92, 4:4:4, no metadata.
QByteArray preview_jpeg(const RgbFrame& frame);

} // namespace tsm
