/*
 * Tests the POSIX helpers the tools build on: the millisecond and microsecond clock read from an
 * installed tick source, a loopback TCP listener, a pseudo-terminal opener and the raw-terminal
 * and non-blocking descriptor helpers. Each test opens its own descriptors and closes them before
 * it ends. The clock test swaps a fake tick source in and out around every case.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "channel/clock.h"
#include "common/loopback_listener.h"
#include "common/nonblocking.h"
#include "common/pty_opener.h"
#include "common/raw_tty.h"
#include "common/tool_clock.h"

using namespace korvel;
using namespace korvel::tools;

namespace {

// Read through kFake by whatever clock reading follows; each case sets both values before
// installing it.
int64_t fakeTicks = 0;
int64_t fakeFrequency = 1;
bool readFake(int64_t* t) {
    *t = fakeTicks;
    return true;
}
bool readFakeFrequency(int64_t* f) {
    *f = fakeFrequency;
    return true;
}
const TickSource kFake{readFake, readFakeFrequency, nullptr};

}  // namespace

// The simulator and the line run on the program's tick source, at a finer
// grain than its 32-bit milliseconds and without overflow on a counter that
// has run for days.
TEST(ToolClock, ReadsTheInstalledTickSource) {
    struct Case {
        int64_t ticks, frequency;
        uint64_t ms, us;
    };
    // Each row traced: 2'999 ticks at 3'000'000 per second is 2999/3 = 999 µs, which truncates to
    // 0 ms. 1'500'000'123 ns gives 1500 ms and 1'500'000 µs, with the last 123 ns dropped.
    const Case cases[] = {
        {1'500'000'123, 1'000'000'000, 1500, 1'500'000},  // a nanosecond counter
        {2'999, 3'000'000, 0, 999},                        // below one millisecond
        // 28 hours of nanoseconds: ticks times 10^6 would not fit in 64 bits.
        {100'000'000'000'000, 1'000'000'000, 100'000'000, 100'000'000'000},
        // 50 days: past what 32-bit milliseconds hold.
        {86'400LL * 50 * 10'000'000, 10'000'000, 86'400'000ull * 50, 86'400'000'000ull * 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        fakeTicks = c.ticks;
        fakeFrequency = c.frequency;
        setTickSource(&kFake);
        EXPECT_EQ(clockMs(), c.ms);
        EXPECT_EQ(clockUs(), c.us);
        // Uninstalled after every case, so the next case and the other tests do not read the fake
        // values.
        setTickSource(nullptr);
    }
}

TEST(LoopbackListener, TakesAFreePortAndKeepsWhyItFailed) {
    int port = 0;
    // Port 0 lets the system pick a free port, which is written back through the pointer.
    const int fd = listenLoopback(0, 1, &port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_GT(port, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // The connection completes in the kernel against the listener's queue, so it is never
    // accepted; it only shows that the socket listens at the reported port.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(client);

    // A second listener on the same port: the bind's own error, and the
    // port asked for left alone.
    int again = 12345;
    // Cleared first, so the check below sees only the value this failing call leaves.
    errno = 0;
    EXPECT_EQ(listenLoopback(port, 1, &again), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(again, 12345);
    close(fd);
}

TEST(PtyOpener, TerminalSideIsRawAndReportsWhoIsOnIt) {
    Pty pty;
    ASSERT_TRUE(openPty(pty, RawMode::Line)) << std::strerror(errno);
    EXPECT_EQ(pty.terminal, -1);
    EXPECT_EQ(fcntl(pty.master, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Polls for no events with a zero timeout; POLLHUP is reported even when not asked for, and
    // the master shows it while nothing holds the terminal side open.
    auto hungUp = [&] {
        pollfd p{pty.master, 0, 0};
        poll(&p, 1, 0);
        return (p.revents & POLLHUP) != 0;
    };
    // Nobody has the terminal side open yet.
    EXPECT_TRUE(hungUp());

    const int user = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(user, 0) << pty.path;
    EXPECT_FALSE(hungUp());
    termios t{};
    ASSERT_EQ(tcgetattr(user, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    // Bytes pass untranslated both ways.
    const uint8_t bytes[] = {0x0D, 0x0A, 0x03, 0x55, 0xFF};
    ASSERT_EQ(write(user, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    uint8_t got[sizeof bytes] = {};
    size_t have = 0;
    // One read may return fewer bytes than were written, so reads repeat until all arrive. A
    // failed 5-second poll or a read of zero ends the loop early, and the assertion below then
    // fails.
    while (have < sizeof got) {
        pollfd p{pty.master, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = read(pty.master, got + have, sizeof got - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ASSERT_EQ(have, sizeof bytes);
    EXPECT_EQ(std::memcmp(got, bytes, sizeof bytes), 0);
    close(user);
    EXPECT_TRUE(hungUp());
    close(pty.master);
}

TEST(PtyOpener, KeptTerminalSideHoldsThePtyUp) {
    Pty pty;
    // With the terminal side kept open, the master is not hung up and can be written at once.
    ASSERT_TRUE(openPty(pty, std::nullopt, TerminalSide::KeepOpen)) << std::strerror(errno);
    ASSERT_GE(pty.terminal, 0);
    EXPECT_EQ(fcntl(pty.terminal, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    pollfd p{pty.master, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents & POLLHUP, 0);
    EXPECT_NE(p.revents & POLLOUT, 0);
    close(pty.terminal);
    close(pty.master);
}

TEST(DescriptorHelpers, FailOnTheWrongKindOfDescriptorWithItsError) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    errno = 0;
    // A pipe is not a terminal, so the attribute calls fail with ENOTTY.
    EXPECT_FALSE(setRawTty(p[0], RawMode::Bytes));
    EXPECT_EQ(errno, ENOTTY);
    ASSERT_TRUE(setNonBlocking(p[0]));
    uint8_t b = 0;
    // The pipe is empty while its write end is open, so a blocking read would wait; the
    // non-blocking one returns EAGAIN.
    EXPECT_EQ(read(p[0], &b, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(p[0]);
    close(p[1]);
    // p[0] is already closed, so the helper's failure leaves EBADF.
    errno = 0;
    EXPECT_FALSE(setNonBlocking(p[0]));
    EXPECT_EQ(errno, EBADF);
}
