// Figures of the channel: bytes per second and process CPU time per MiB in
// each direction through a pty pair and loopback TCP, and the ratio of CPU
// time to wall time while a link is open and idle (should be near zero).
// Under Wine the pty is the COM port that run_wine_serial.sh maps.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "channel/channel.h"
#include "test_peer.h"

using namespace korvel;

namespace {

double cpuSeconds() {
#ifdef _WIN32
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    // FILETIME counts 100 ns units in two 32-bit halves, so high * 2^32 + low, divided by 1e7,
    // gives seconds; for example, high 0 and low 10000000 give 1.0 s, and kernel plus user time is
    // the process total.
    auto s = [](FILETIME f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e7; };
    return s(k) + s(u);
#else
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    // User plus system time of the whole process, each as whole seconds plus microseconds over
    // 1e6, so the peer's threads are counted too.
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
#endif
}

double wallSeconds() {
    // The steady clock's epoch is arbitrary; only differences of two readings are used.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
    double mibPerSecond;
    double cpuMsPerMiB;
};

// A peer thread drains total bytes while this thread sends; waiting for transmit completion and
// then joining the reader keeps delivery inside the timed span.
template <typename PeerRead>
Figures measureSend(Channel& ch, size_t total, PeerRead peerRead) {
    std::vector<uint8_t> chunk(32768, 0x5A);
    const double c0 = cpuSeconds(), w0 = wallSeconds();
    std::thread reader([&] { peerRead(total); });
    // Whole 32 KiB chunks are sent, so 16 MiB takes exactly 512 of them.
    for (size_t sent = 0; sent < total; sent += chunk.size()) ch.sendBytes(chunk.data(), static_cast<int32_t>(chunk.size()));
    ch.waitForTransmitComplete(60000);
    reader.join();
    const double mib = total / 1048576.0;
    // Example: 16 MiB in 2 s of wall time gives 8 MiB/s, and 0.4 s of CPU gives 25 ms per MiB.
    return {mib / (wallSeconds() - w0), (cpuSeconds() - c0) * 1000 / mib};
}

template <typename PeerWrite>
Figures measureReceive(Channel& ch, size_t total, PeerWrite peerWrite) {
    const double c0 = cpuSeconds(), w0 = wallSeconds();
    std::thread writer([&] { peerWrite(total); });
    size_t got = 0;
    while (got < total) {
        int16_t b = ch.readByte();
        // An empty read gets one wait of up to 5 s and one retry; a second miss ends the loop
        // early.
        if (b < 0 && ch.waitForReceiveData(5000)) b = ch.readByte();
        if (b < 0) break;
        ++got;
    }
    writer.join();
    // Rates use the bytes actually received, which may be fewer than total.
    const double mib = got / 1048576.0;
    return {mib / (wallSeconds() - w0), (cpuSeconds() - c0) * 1000 / mib};
}

double idleRatio(double seconds) {
    const double c0 = cpuSeconds(), w0 = wallSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Stays near zero only when the open link's threads block instead of polling.
    return (cpuSeconds() - c0) / (wallSeconds() - w0);
}

void print(const char* what, const Figures& f) {
    std::printf("%-28s %9.2f MiB/s %9.1f ms CPU per MiB\n", what, f.mibPerSecond, f.cpuMsPerMiB);
}

}  // namespace

int main() {
    // 16 << 20 is 16 MiB for each direction.
    const size_t total = 16u << 20;
    {
        testpeer::LinePeer peer;
        if (!peer.ok()) {
            std::printf("pty: no serial line (under Wine use tests/channel/run_wine_serial.sh)\n");
        } else {
            Channel ch;
            if (!ch.configureAndOpen(peer.portName(), 115200, 'N', 8, 1) || !ch.startLink()) {
                std::printf("pty: cannot open %s\n", peer.portName().c_str());
            } else {
                std::printf("idle CPU/wall, pty link open:  %.4f\n", idleRatio(2.0));
                print("pty send", measureSend(ch, total, [&](size_t n) { peer.read(n, 5000); }));
                std::vector<uint8_t> block(65536, 0xA5);
                print("pty receive", measureReceive(ch, total, [&](size_t n) {
                          // 256 blocks of 64 KiB make the 16 MiB.
                          for (size_t w = 0; w < n; w += block.size()) peer.write(block);
                      }));
            }
        }
    }
    {
        testpeer::TcpServer server;
        Channel ch;
        ch.setSocketCloseDelay(0);
        // Short-circuiting means accept runs only after the channel has opened and started its
        // link.
        if (!ch.configureAndOpen(server.address(), 9600, 'N', 8, 1) || !ch.startLink() || !server.accept()) {
            std::printf("tcp: cannot connect\n");
            // A TCP failure ends with status 1; a pty failure above only prints and moves on.
            return 1;
        }
        std::printf("idle CPU/wall, TCP link open:  %.4f\n", idleRatio(2.0));
        print("tcp send", measureSend(ch, total, [&](size_t n) { server.recv(n, 5000); }));
        std::vector<uint8_t> block(65536, 0xA5);
        print("tcp receive", measureReceive(ch, total, [&](size_t n) {
                  for (size_t w = 0; w < n; w += block.size()) server.send(block);
              }));
    }
    std::printf("(CPU counts the whole process, the peer's side included)\n");
    return 0;
}
