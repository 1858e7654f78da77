/*
 * Exercises the platform's Event, its two-event wait, interruptible sleep and Thread. Helper
 * threads sleep a few milliseconds and then set an event, so each blocking wait has something to
 * wake it. Indefinite waits would hang rather than fail if a wake-up were lost. The last test
 * leaks its objects on purpose, because a forcibly ended thread may still be running after the
 * test returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync.h"
#include "platform/thread.h"

using namespace korvel;

TEST(Event, ManualStaysSetAutoIsConsumed) {
    Event manual(Event::Reset::Manual, true);
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    Event autoEv(Event::Reset::Auto, true);
    EXPECT_TRUE(autoEv.wait(0));
    EXPECT_FALSE(autoEv.wait(0));
}

TEST(Event, WaitForEitherReportsWhichAndTimesOut) {
    Event a(Event::Reset::Manual), b(Event::Reset::Auto);
    // Neither event is set, so the 10 ms wait runs out and gives -1; otherwise the result is the
    // index of the signalled event.
    EXPECT_EQ(waitForEither(a, b, 10), -1);
    b.set();
    EXPECT_EQ(waitForEither(a, b, 0), 1);
    EXPECT_EQ(waitForEither(a, b, 0), -1) << "auto-reset event consumed by the wait";
    a.set();
    b.set();
    EXPECT_EQ(waitForEither(a, b, 0), 0) << "first event wins when both are set";
}

TEST(Event, SetFromAnotherThreadWakesInfiniteWait) {
    Event a(Event::Reset::Manual), b(Event::Reset::Manual);
    // The main thread waits with kInfinite, so only this set() from the helper can end the wait.
    std::thread t([&] { sleepMs(20); b.set(); });
    EXPECT_EQ(waitForEither(a, b, kInfinite), 1);
    t.join();
}

TEST(Event, SleepUnlessEndsEarlyOnInterrupt) {
    Event stop(Event::Reset::Manual);
    // Nothing sets stop yet, so the 5 ms sleep runs its full length and returns false; true means
    // the event cut the sleep short.
    EXPECT_FALSE(sleepUnless(stop, 5));
    std::thread t([&] { sleepMs(10); stop.set(); });
    EXPECT_TRUE(sleepUnless(stop, 60000));
    t.join();
}

TEST(Thread, BoundedJoinAndExitCode) {
    Event release(Event::Reset::Manual);
    Thread t;
    ASSERT_TRUE(t.start([&] { release.wait(kInfinite); return 7; }));
    // The body waits on release until it is set below, so the 20 ms join must time out while
    // running() stays true.
    EXPECT_FALSE(t.join(20)) << "still blocked";
    EXPECT_TRUE(t.running());
    release.set();
    EXPECT_TRUE(t.join(5000));
    EXPECT_EQ(t.exitCode(), 7);
    EXPECT_FALSE(t.running());
}

TEST(Thread, ForcedEndReportsCodeAndDoesNotBlock) {
    // Both may outlive the test (a forced-off POSIX thread is only detached):
    // kept reachable from statics, never destroyed.
    static Event* leaked = new Event(Event::Reset::Manual);
    static Thread* t = new Thread;
    // The body blocks until leaked is set, so only forceEnd can stop it before the final set().
    ASSERT_TRUE(t->start([] { leaked->wait(kInfinite); return 0; }));
    EXPECT_FALSE(t->join(10));
    t->forceEnd(3);
    EXPECT_EQ(t->exitCode(), 3);
    EXPECT_FALSE(t->running());
    leaked->set();  // lets a detached POSIX thread finish on its own
}
