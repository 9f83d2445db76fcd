// Tests of running work beside the current thread: on a second thread only from its kind's size on, joined.
#include "Platform/POSIX/WorkerThread.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

namespace tallisk::platform {
namespace {

TEST(WorkerThreadTest, RunsWorkBesideFromItsSizeOnAndHereBelowIt) {
    for (const WorkBeside kind : {WorkBeside::fileHalf, WorkBeside::toolResultWalk}) {
        const std::size_t from = secondThreadFrom(kind);
        ASSERT_GT(from, 0U);
        for (const std::size_t size : {std::size_t{0}, from - 1, from}) {
            SCOPED_TRACE(size);
            std::thread::id ranOn;
            WorkerThread beside = runBeside(kind, size, [&ranOn] { ranOn = std::this_thread::get_id(); });
            EXPECT_EQ(beside.joinable(), size >= from);
            beside.join();
            EXPECT_EQ(ranOn == std::this_thread::get_id(), size < from);
        }
    }
}

} // namespace
} // namespace tallisk::platform
