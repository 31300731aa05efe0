#pragma once
// The running terminal's control socket: a local (AF_UNIX) stream socket beside the
// single-instance lock, through which a later launch of the program, or a tool, asks the
// running copy for something. One request line (at most kMaxLine bytes, "name" or
// "name arguments"), one reply line (the client reads at most kMaxReply bytes of it), then
// the socket closes. Only peers of the running
// process's own user, or root, are served; others get "denied".
//
// Requests are dispatched by name to handlers that the application registers; a name
// without a handler is answered "unknown request". Request names and the replies the
// program and its tools share are the constants below.
//
// Threads: Start() runs one accept thread that serves one connection at a time (a peer has
// kIoTimeoutMs to send its line and take the reply). Handlers run on that thread, under the
// handler lock: they must be quick and must not block on the caller of Handle()/Stop() (a
// window handler posts to its window thread and returns). Handle() may be called from any
// thread at any time; once it returns, the old handler of that name is no longer running
// and is never called again. Stop() (also run by the destructor) wakes and joins the thread
// and removes the socket file; it is called by the thread that called Start().

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class ControlSocket {
public:
    static constexpr const char* kShowRequest = "show";  // show and raise the window
    static constexpr const char* kStatusRequest = "status";  // the terminal's state, one JSON line
    static constexpr const char* kOkReply = "ok";
    static constexpr const char* kNoWindowReply = "no window";
    static constexpr const char* kUnknownReply = "unknown request";
    static constexpr const char* kDeniedReply = "denied";
    static constexpr size_t kMaxLine = 256;
    // The longest reply line the client side takes (a status reply is longer than a request).
    static constexpr size_t kMaxReply = 256 * 1024;
    static constexpr int kIoTimeoutMs = 2000;

    // Gets the request's arguments (the text after the name and one space); returns the reply.
    using Handler = std::function<std::string(const std::string& args)>;

    ControlSocket() = default;
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // "<lock folder>/<id>.sock", beside the single-instance lock (see SingleInstance).
    static std::string PathFor(const std::string& lockDir, const std::string& id);

    // Registers (or replaces, or with an empty handler removes) the handler of `name`.
    void Handle(const std::string& name, Handler handler);
    // Binds `path` (replacing a socket left behind by a copy that ended without removing it:
    // the caller holds the single-instance lock) and starts the accept thread. False with
    // the reason in `error`.
    bool Start(const std::string& path, std::string& error);
    void Stop();

    // The client side: sends `request` to the socket at `path` and reads the reply line (at
    // most kMaxReply bytes). False (with the reason in `error`) when there is no answer or
    // the reply is longer.
    static bool Request(const std::string& path, const std::string& request, std::string& reply,
                        std::string& error);

private:
    void Run();
    void Serve(int fd);
    std::string Dispatch(const std::string& line);

    std::mutex handlersMutex_;
    std::map<std::string, Handler> handlers_;
    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd: Stop() makes it readable
    std::thread thread_;
};
