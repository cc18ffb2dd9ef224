// Debian's compiled cpp-httplib listens with a backlog of 5, so a burst of twelve
// connections (the updater's cap) loses SYNs and stalls for a second. The test
// binaries link this definition of listen(), which the library's calls resolve
// to, and raise the backlog before handing on to the C library.
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int listen(int fd, int backlog) {
    using ListenFunction = int (*)(int, int);
    static const auto next = reinterpret_cast<ListenFunction>(dlsym(RTLD_NEXT, "listen"));
    return next(fd, backlog < 256 ? 256 : backlog);
}
