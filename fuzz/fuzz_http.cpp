// The HTTP push server's request path: the input is what a client sends on one connection
// (then it stops sending); the server (HttpNetServer with the program's listener, bodies
// going to SocketMsgHandler in the plain mode) must answer or close, and always close once
// the client is done. The request parsing lives inside the server's sessions and is not
// reachable without a socket, so every input goes through a real loopback connection.
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzHome.h"
#include "inbound/CHttpServerListenerImpl.h"
#include "inbound/net/NetServer.h"

namespace {

// The server on its own parts (plain mode); the members go in reverse: the server stops
// before the listener and the parts it reaches.
struct Server {
    vzfuzz::Parts parts{true};
    CHttpServerListenerImpl listener{parts.deps};
    HttpNetServer server{listener, 2};
    Server()
    {
        if (!server.Start("127.0.0.1", 0)) {
            std::fprintf(stderr, "cannot start the server: %s\n", server.GetLastErrorDesc().c_str());
            std::abort();
        }
    }
};

int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (rc != 0 && errno == EINTR) {
        // libFuzzer's timer signal cut the wait short; the connection goes on being made.
        pollfd p{fd, POLLOUT, 0};
        while ((rc = ::poll(&p, 1, 60000)) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof(err);
        rc = (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc != 0) {
        std::perror("connect");
        std::abort();
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Server* s = new Server();  // the last one runs until the process ends
    const int fd = Connect(s->server.GetPort());
    // The server may close before everything was sent (over a limit): then stop sending.
    size_t off = 0;
    while (off < size) {
        const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A server that never closes is caught here; the window is wide so that a machine
        // busy with other work does not pass for one.
        const int r = ::poll(&p, 1, 60000);
        if (r == 0) {
            std::fprintf(stderr, "the server kept the connection open after the client was done\n");
            std::abort();
        }
        if (r < 0 && errno == EINTR)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
    }
    ::close(fd);
    if (vzfuzz::QueuesFull()) {
        delete s;
        s = new Server();
    }
    return 0;
}
