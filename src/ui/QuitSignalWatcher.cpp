/*
 * Carries a signal from the handler, where few calls are allowed, to the event loop through a
 * socket pair. The descriptors are process-wide because a handler receives no object, so only one
 * watcher may exist at a time. The pair is made before the handlers are installed, and the old
 * handlers return before it is closed.
 */
#include "ui/QuitSignalWatcher.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {
// [0] is written by the handler, [1] read on the window thread.
int g_fds[2] = {-1, -1};
}  // namespace

QuitSignalWatcher::QuitSignalWatcher(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0) {
        g_fds[0] = g_fds[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignalWatcher::OnReadable);

    struct sigaction sa {};
    sa.sa_handler = &QuitSignalWatcher::Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    if (!notifier_)
        return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    ::close(g_fds[0]);
    ::close(g_fds[1]);
    g_fds[0] = g_fds[1] = -1;
}

void QuitSignalWatcher::Handler(int signalNumber)
{
    // The write may change errno while the interrupted code still has to read its own value.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (g_fds[0] >= 0) {
        ssize_t written = ::write(g_fds[0], &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

void QuitSignalWatcher::OnReadable()
{
    unsigned char byte = 0;
    int last = 0;
    // Reads until the non-blocking socket is empty, so signals that pile up give one Signalled
    // with the latest: 2 then 15 emits 15.
    while (::read(g_fds[1], &byte, 1) == 1)
        last = byte;
    if (last != 0)
        emit Signalled(last);
}
