#pragma once
// The running terminal's control socket: a local (AF_UNIX) stream socket beside the
// single-instance lock, through which a later launch of the program, or a tool, asks the
// running copy for something. One request line (at most kMaxLine bytes, "name" or
// "name arguments"), one reply line (the client reads at most kMaxReply bytes of it), then
// the socket closes. Only peers of the running process's own user, or root, are served;
// others get "denied" and are closed at once.
//
// Requests are dispatched by name to handlers that the application registers; a name
// without a handler is answered "unknown request". Request names and the replies the
// program and its tools share are the constants below.
//
// The client side believes only a server of root, its own user or the terminal's group
// (PeerTrust, from the socket's credentials): a socket that another user has put in the
// lock folder is not asked.
//
// Threads: Start() runs one thread that accepts and serves every connection at once
// (non-blocking, up to kMaxConnections, the oldest closed to make room): a peer has
// kIoTimeoutMs to send its line and take the reply, and a slow or silent peer holds up no
// other. Handlers run on that thread, under the handler lock: they must be quick and must
// not block on the caller of Handle()/Stop() (a window handler posts to its window thread
// and returns). Handle() may be called from any thread at any time; once it returns, the
// old handler of that name is no longer running and is never called again. Stop() (also
// run by the destructor) wakes and joins the thread, closes the connections and removes
// the socket file; it is called by the thread that called Start().

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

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
    static constexpr size_t kMaxConnections = 32;

    // How a request ended for the client.
    enum class Outcome {
        Answered,   // the reply line is in `reply`
        NoAnswer,   // no socket, no server, no reply or one too long; `error` says which
        NoAccess,   // this user may not reach the socket (the lock folder's mode)
        Untrusted,  // the server is not root, this user or the terminal's group; not asked
    };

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
    // the caller holds the single-instance lock) and starts the serving thread. False with
    // the reason in `error`.
    bool Start(const std::string& path, std::string& error);
    void Stop();

    // The client side: checks who serves the socket at `path`, sends `request` and reads the
    // reply line (at most kMaxReply bytes). Anything but Answered comes with the reason in
    // `error` (for Untrusted: the server's pid and user).
    static Outcome Ask(const std::string& path, const std::string& request, std::string& reply,
                       std::string& error);
    // Ask() == Answered.
    static bool Request(const std::string& path, const std::string& request, std::string& reply,
                        std::string& error);

private:
    struct Connection;

    void Run();
    void Accept(std::vector<Connection>& connections);
    // Moves `c` on as far as its socket allows; false when it is done (to be closed).
    bool Serve(Connection& c);
    std::string Dispatch(const std::string& line);
    void RefusedLine(uid_t uid, pid_t pid);

    std::mutex handlersMutex_;
    std::map<std::string, Handler> handlers_;
    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd: Stop() makes it readable
    std::thread thread_;
    // Refused peers, logged at most once every kRefusedLogSeconds (run thread only).
    std::chrono::steady_clock::time_point refusedLogged_{};
    unsigned long refusedUnlogged_ = 0;
};
