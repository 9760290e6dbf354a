#include "shell/process_pool.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    // Every test binary is also the worker executable of the pools its tests start.
    if (const auto worker_exit = tsm::serve_pool_worker_if_requested(argc, argv))
        return *worker_exit;
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
