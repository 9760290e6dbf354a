#pragma once

#include <functional>

// Work that must not compete with the program's first frame: while the start-up builds and shows
// the main window it waits, and it runs once the window has painted. Where no start-up holds it
// (tests, benchmarks, worker processes, every later tab) it runs at once.
//
// Thread contract: any thread may ask; held work runs on the thread that releases it (the GUI
// thread at start-up).
namespace tsm {

// The start-up is about to build the main window: work asked for from now on waits.
void hold_work_until_first_paint();

// The first frame is on screen: runs what waited, in the order asked; later work runs at once.
void release_work_after_first_paint();

// Runs `work` now, or after the first paint while the start-up holds it.
void after_first_paint(std::function<void()> work);

} // namespace tsm
