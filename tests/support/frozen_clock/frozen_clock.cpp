// Preloaded into the client under test (LD_PRELOAD). The thread that talks to
// the pool - the one that connects a socket to the pool's port, 8708 - sees
// its wall clock stand still at the Unix second POOL_THREAD_UNIX_SECONDS
// names, from that connect on. Every hello that thread builds then carries one
// known timestamp, whose challenge a small test plot can prove; the pool's
// signage points and certificates are dated by the same second. Every other
// thread, and the steady clock everywhere, run as usual. Without the
// variable nothing changes.
//
// A timed wait of the frozen thread against the wall clock is carried over to
// the monotonic clock with the time it has left, so it lasts as long as it
// asks.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr uint16_t pool_port = 8708;

thread_local bool thread_frozen = false;

int64_t frozen_seconds()
{
    static const int64_t seconds = [] {
        const char* text = std::getenv("POOL_THREAD_UNIX_SECONDS");
        return text != nullptr ? std::strtoll(text, nullptr, 10) : int64_t(0);
    }();
    return seconds;
}

bool frozen() { return thread_frozen && frozen_seconds() != 0; }

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool is_wall_clock(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE; }

int real_clock_gettime(clockid_t clock, struct timespec* time)
{
    static const auto next = next_definition<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    return next(clock, time);
}

// A wall-clock deadline of the frozen thread as a monotonic one with the same
// time left.
struct timespec monotonic_deadline(const struct timespec* wall_deadline)
{
    struct timespec now{};
    real_clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left_ns =
        (int64_t(wall_deadline->tv_sec) - frozen_seconds()) * 1000000000 + wall_deadline->tv_nsec;
    const int64_t deadline_ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + (left_ns > 0 ? left_ns : 0);
    return {time_t(deadline_ns / 1000000000), long(deadline_ns % 1000000000)};
}

uint16_t port_of(const struct sockaddr* address)
{
    if (address == nullptr)
        return 0;
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_port);
    return 0;
}

}  // namespace

extern "C" {

int connect(int socket, const struct sockaddr* address, socklen_t length)
{
    static const auto next = next_definition<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
    if (port_of(address) == pool_port)
        thread_frozen = true;
    return next(socket, address, length);
}

int clock_gettime(clockid_t clock, struct timespec* time)
{
    if (frozen() && is_wall_clock(clock)) {
        time->tv_sec = time_t(frozen_seconds());
        time->tv_nsec = 0;
        return 0;
    }
    return real_clock_gettime(clock, time);
}

int gettimeofday(struct timeval* time, void* zone)
{
    static const auto next = next_definition<int (*)(struct timeval*, void*)>("gettimeofday");
    if (frozen()) {
        time->tv_sec = time_t(frozen_seconds());
        time->tv_usec = 0;
        return 0;
    }
    return next(time, zone);
}

time_t time(time_t* out)
{
    static const auto next = next_definition<time_t (*)(time_t*)>("time");
    if (!frozen())
        return next(out);
    if (out != nullptr)
        *out = time_t(frozen_seconds());
    return time_t(frozen_seconds());
}

// A condition variable waits against the wall clock unless it was made for
// the monotonic one, whose deadlines lie decades away from a wall-clock date.
int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    static const auto next = next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
        "pthread_cond_timedwait");
    constexpr int64_t ten_years = 315360000;
    if (frozen() && std::llabs(int64_t(deadline->tv_sec) - frozen_seconds()) < ten_years) {
        const struct timespec monotonic = monotonic_deadline(deadline);
        return pthread_cond_clockwait(condition, mutex, CLOCK_MONOTONIC, &monotonic);
    }
    return next(condition, mutex, deadline);
}

int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline)
{
    static const auto next = next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                                     const struct timespec*)>("pthread_cond_clockwait");
    if (frozen() && is_wall_clock(clock)) {
        const struct timespec monotonic = monotonic_deadline(deadline);
        return next(condition, mutex, CLOCK_MONOTONIC, &monotonic);
    }
    return next(condition, mutex, clock, deadline);
}

}  // extern "C"
