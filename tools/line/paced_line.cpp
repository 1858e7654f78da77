/*
 * Paces bytes through two Directions, A to B and B to A, each a pipeline. takeIn stages bytes read
 * from an end. advance moves staged bytes onto the line one byte time apart, applies loss, bit
 * flips and latency, and writes the bytes that are due to the other end. run opens both ends, then
 * on each pass maintains them, advances both directions and polls with a timeout that reaches the
 * next due time, reading what each end offers. Only A to B may drop surplus 0x55 filler and echo
 * its bytes back towards A.
 */
#include "paced_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/tool_clock.h"

namespace korvel::line {

namespace {

// Stands for no pending event, so std::min over due times passes over it.
constexpr uint64_t kNever = UINT64_MAX;
// Longest poll slice: ends without a descriptor (a pty nobody has opened
// yet, a connection to retry) are looked at this often.
constexpr uint64_t kSliceUs = 20000;
// What a reconnecting TCP end may hold while it has nobody.
constexpr size_t kHoldForReconnect = 65536;

uint64_t nowUs() { return tools::clockUs(); }

}  // namespace

// byteUs_ is the time of one 10-bit character in microseconds: at 9600 baud, 10000000 / 9600 =
// 1041 µs. The max with 1 keeps baud 0 from dividing by zero. Only A to B watches filler, and only
// while a limit is set.
Line::Line(End& a, End& b, const LineOptions& options)
    : a_(a), b_(b), options_(options), byteUs_(10000000ull / std::max<uint32_t>(options.baud, 1)), rng_(options.seed) {
    dirs_[0].from = &a_;
    dirs_[0].to = &b_;
    dirs_[0].watchFiller = options.fillerLimit != 0;
    dirs_[1].from = &b_;
    dirs_[1].to = &a_;
}

// For example, with read-ahead 16 and 16 bytes staged, B is not read until the line takes one.
bool Line::wantsRead(const Direction& d) const {
    // The PC's side is drained as it comes so that surplus filler can go;
    // everything else is read at the line's pace.
    return d.watchFiller || d.staged.size() < options_.readAhead;
}

void Line::takeIn(Direction& d, const uint8_t* data, size_t n) {
    const uint64_t now = nowUs();
    // lineFreeUs is when the line may start its next byte. Left in the past after an idle spell,
    // it would let advance release a burst of bytes at once to catch up.
    if (d.staged.empty() && d.lineFreeUs < now) d.lineFreeUs = now;  // the line was idle
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        bool filler = false;
        if (d.watchFiller) {
            // A 0x55 counts as filler only if the tracker is outside a frame both before and after
            // it, so a 0x55 that starts, ends or sits inside a frame is kept.
            const bool wasInFrame = d.tracker.inFrame();
            d.tracker.push(b);
            filler = b == 0x55 && !wasInFrame && !d.tracker.inFrame();
            // With limit 64 and 64 filler bytes staged, a 65th is counted and discarded. Frame
            // bytes are always staged.
            if (filler && d.stagedFiller >= options_.fillerLimit) {
                ++d.stats.fillerDropped;
                continue;
            }
        }
        d.staged.push_back({b, filler});
        if (filler) ++d.stagedFiller;
    }
}

// Each staged byte leaves once lineFreeUs has come and pushes it one byte time on, so bytes keep
// byteUs_ spacing even when advance runs late. A dropped byte still uses its slot.
void Line::advance(Direction& d, uint64_t now) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    while (!d.staged.empty() && d.lineFreeUs <= now) {
        Staged s = d.staged.front();
        d.staged.pop_front();
        if (s.filler) --d.stagedFiller;
        d.lineFreeUs += byteUs_;
        if (options_.dropRate > 0 && chance(rng_) < options_.dropRate) {
            ++d.stats.dropped;
            continue;
        }
        if (options_.flipRate > 0 && chance(rng_) < options_.flipRate) {
            s.byte = static_cast<uint8_t>(s.byte ^ (1u << (rng_() % 8)));
            ++d.stats.flipped;
        }
        // One FIFO towards each end: nothing overtakes what is already in it.
        const auto due = [](const Direction& into, uint64_t t) {
            // A byte is never due before the last one already queued in the same FIFO, so latency
            // and echo delays cannot reorder bytes.
            return into.flying.empty() ? t : std::max(t, into.flying.back().first);
        };
        // Due at the end of the byte's slot plus the latency: with 5 ms latency, a slot ending at
        // t delivers at t + 5000 µs.
        d.flying.push_back({due(d, d.lineFreeUs + options_.latencyMs * 1000ull), s.byte});
        if (options_.echo && &d == &dirs_[0]) {
            // The PC's own byte comes back on its receive wire, through the
            // same FIFO as the device's answer, so always ahead of it.
            Direction& back = dirs_[1];
            back.flying.push_back({due(back, d.lineFreeUs + options_.echoMs * 1000ull), s.byte});
            // Counted in A to B's stats, although the echo travels in B to A's queue.
            ++d.stats.echoed;
        }
    }
    while (!d.flying.empty() && d.flying.front().first <= now) {
        d.out.push_back(d.flying.front().second);
        d.flying.pop_front();
    }
    if (d.out.empty()) return;
    const int fd = d.to->fd();
    // With no peer, out is discarded unless the end reconnects. A connect end holds up to
    // kHoldForReconnect bytes, and past that the whole of out is dropped, not just the excess.
    if (fd < 0) {
        if (!d.to->reconnects() || d.out.size() > kHoldForReconnect) {
            d.stats.undeliverable += d.out.size();
            d.out.clear();
        }
        return;
    }
    // A partial write leaves the rest in out; run then asks for POLLOUT. EAGAIN and EINTR also
    // just wait for a later pass.
    const ssize_t n = write(fd, d.out.data(), d.out.size());
    if (n > 0) {
        d.stats.carried += static_cast<uint64_t>(n);
        d.out.erase(d.out.begin(), d.out.begin() + n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        d.to->lost();
    }
}

// The next line slot if bytes are staged, else the next arrival, or the earlier of the two. kNever
// when both queues are empty.
uint64_t Line::nextEventUs(const Direction& d) const {
    uint64_t next = kNever;
    if (!d.staged.empty()) next = d.lineFreeUs;
    if (!d.flying.empty()) next = std::min(next, d.flying.front().first);
    return next;
}

int Line::run(const std::atomic<bool>& stop) {
    std::string error;
    // B is opened only if A succeeded. Both are closed either way, so neither a listener nor a
    // symlink stays behind.
    if (!a_.open(error) || !b_.open(error)) {
        std::fprintf(stderr, "korvel-line: %s\n", error.c_str());
        a_.closeAll();
        b_.closeAll();
        return 2;
    }
    // Flushed at once so that a program reading stdout learns the pty paths and ports before any
    // bytes flow.
    std::printf("A: %s\nB: %s\n", a_.description().c_str(), b_.description().c_str());
    std::fflush(stdout);
    const uint64_t deadline = options_.timeoutS ? nowUs() + options_.timeoutS * 1000000ull : kNever;
    uint8_t buffer[4096];
    while (!stop.load()) {
        uint64_t now = nowUs();
        if (now >= deadline) break;
        // closed() is false before the first peer, so a connect end dials from the start. After a
        // loss it redials only while bytes wait for it.
        a_.maintain(now, !dirs_[1].out.empty() || !a_.closed());
        b_.maintain(now, !dirs_[0].out.empty() || !b_.closed());
        // A pty counts as closed only after a user has come and gone, so the run does not end
        // before anyone opens it.
        if (!options_.stay && a_.closed() && b_.closed()) break;
        for (Direction& d : dirs_) advance(d, now);

        pollfd fds[2];
        End* ends[2] = {&a_, &b_};
        Direction* reading[2] = {&dirs_[0], &dirs_[1]};  // the direction each end feeds
        Direction* writing[2] = {&dirs_[1], &dirs_[0]};  // the direction that feeds each end
        for (int i = 0; i < 2; ++i) {
            fds[i].fd = ends[i]->fd();
            // An end without a peer has fd -1, which poll ignores.
            fds[i].events = static_cast<short>((wantsRead(*reading[i]) ? POLLIN : 0) |
                                               (writing[i]->out.empty() ? 0 : POLLOUT));
            fds[i].revents = 0;
        }
        const uint64_t next = std::min({nextEventUs(dirs_[0]), nextEventUs(dirs_[1]), now + kSliceUs, deadline});
        // Rounded up to whole milliseconds so poll does not wake just before a due time: 1041 µs
        // ahead gives 2 ms.
        const int timeoutMs = static_cast<int>(next > now ? (next - now + 999) / 1000 : 0);
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            std::fprintf(stderr, "korvel-line: poll: %s\n", std::strerror(errno));
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Direction& d = *reading[i];
            // POLLHUP and POLLERR arrive even when POLLIN was not requested, so the read-ahead
            // limit is checked again.
            if (!wantsRead(d)) continue;
            const size_t room =
                d.watchFiller ? sizeof buffer : std::min(sizeof buffer, options_.readAhead - d.staged.size());
            const ssize_t n = read(fds[i].fd, buffer, room);
            if (n > 0) {
                takeIn(d, buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ends[i]->lost();  // EOF, or EIO on a pty whose user has gone
            }
        }
    }
    a_.closeAll();
    b_.closeAll();
    return 0;
}

// B to A prints no filler or echo counts, because only A to B watches filler and produces echoes.
std::string Line::summary() const {
    char buf[512];
    const DirectionStats& ab = dirs_[0].stats;
    const DirectionStats& ba = dirs_[1].stats;
    std::snprintf(buf, sizeof buf,
                  "A->B: %llu carried, %llu filler dropped, %llu lost, %llu flipped, %llu undeliverable, %llu echoed\n"
                  "B->A: %llu carried, %llu lost, %llu flipped, %llu undeliverable\n",
                  static_cast<unsigned long long>(ab.carried), static_cast<unsigned long long>(ab.fillerDropped),
                  static_cast<unsigned long long>(ab.dropped), static_cast<unsigned long long>(ab.flipped),
                  static_cast<unsigned long long>(ab.undeliverable), static_cast<unsigned long long>(ab.echoed),
                  static_cast<unsigned long long>(ba.carried),
                  static_cast<unsigned long long>(ba.dropped), static_cast<unsigned long long>(ba.flipped),
                  static_cast<unsigned long long>(ba.undeliverable));
    return buf;
}

}  // namespace korvel::line
