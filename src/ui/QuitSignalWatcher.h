#pragma once
// Turns SIGINT and SIGTERM into a Qt signal on the window thread: the handler only writes
// the signal number into a socket pair, whose reading end a QSocketNotifier watches. The
// previous handlers come back when the watcher goes.

#include <csignal>

#include <QObject>

class QSocketNotifier;

class QuitSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit QuitSignalWatcher(QObject* parent = nullptr);
    ~QuitSignalWatcher() override;

    // False when the socket pair could not be made (the signals keep their old handlers).
    bool IsActive() const { return notifier_ != nullptr; }

signals:
    void Signalled(int signalNumber);

private:
    static void Handler(int signalNumber);
    void OnReadable();

    QSocketNotifier* notifier_ = nullptr;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};
