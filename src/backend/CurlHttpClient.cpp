/*
 * Serves Get, Post and PostToFile through one path: each packs its arguments into a Request, Run
 * repeats Attempt as the retry policy allows, and Attempt performs a single libcurl transfer. The
 * callbacks share one Transfer on Attempt's stack: body, header and connect events restart its
 * idle clock, and the progress callback reads that clock to decide whether to stop. Request points
 * to the caller's body, file name and outputs instead of copying them, which works because the
 * whole call is synchronous.
 */
#include "backend/CurlHttpClient.h"

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

namespace ZaZaza {

namespace {

using Clock = std::chrono::steady_clock;

// Must run before the first easy handle is made; call_once keeps clients on different threads from
// initialising curl twice.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the reply body of one attempt goes, and the attempt's idle clock.
struct Transfer {
    std::string* response = nullptr;  // Get, Post
    const std::string* fileName = nullptr;  // PostToFile
    int fd = -1;
    bool fileFailed = false;
    // Never exceeds limit, which keeps the subtraction in OnBody from wrapping round.
    size_t received = 0;
    size_t limit = 0;
    bool tooLarge = false;

    const HttpAbort* abort = nullptr;
    // Tells a passed deadline from an idle limit, since curl reports code 42 for both.
    bool abandoned = false;

    bool connected = false;
    Clock::time_point lastProgress = Clock::now();
    curl_off_t lastDl = -1;
    curl_off_t lastUl = -1;
    std::chrono::milliseconds sendIdle{0};
    std::chrono::milliseconds receiveIdle{0};

    void Progress() { lastProgress = Clock::now(); }

    // Closes the reply file when the attempt ends, however it ended, so that a repeat opens it
    // anew.
    ~Transfer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Returning 0 for a non-empty piece makes curl end the transfer with CURLE_WRITE_ERROR (23);
// tooLarge lets Attempt tell the body limit from a failed write.
size_t OnBody(char* data, size_t size, size_t nmemb, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    t->Progress();
    if (n == 0)
        return 0;
    // With a limit of 100 and 90 received, a piece of 10 is taken and one of 11 is refused whole.
    // The sum received + n could overflow; this difference cannot.
    if (n > t->limit - t->received) {
        t->tooLarge = true;
        return 0;
    }
    t->received += n;
    if (t->response) {
        t->response->append(data, n);
        return n;
    }
    // Opened at the first body bytes: an attempt that fails earlier leaves an existing file
    // untouched, and a repeat that gets a body truncates what the failed one wrote.
    if (t->fd < 0) {
        t->fd = ::open(t->fileName->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (t->fd < 0) {
            t->fileFailed = true;
            return 0;
        }
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(t->fd, data + done, n - done);
        if (w <= 0) {
            t->fileFailed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

size_t OnHeader(char*, size_t size, size_t nmemb, void* user)
{
    static_cast<Transfer*>(user)->Progress();
    return size * nmemb;
}

// curl calls this once the connection stands and before the request goes out, so time spent
// connecting is not charged to the idle limits.
int OnConnected(void* user, char*, char*, int, int)
{
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->Progress();
    return CURL_PREREQFUNC_OK;
}

// The send and receive time-outs as idle limits: stop when nothing moved for longer than
// the limit of the current phase (sending until the whole body went out, then receiving).
// In every phase, the attempt is abandoned once the abort's deadline has passed.
int OnXferInfo(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(user);
    // Tested before the connected flag, so that the deadline also ends an attempt that is still
    // connecting.
    if (t->abort && t->abort->Expired()) {
        t->abandoned = true;
        return 1;
    }
    if (!t->connected)
        return 0;  // the connect time-out applies
    if (dlnow != t->lastDl || ulnow != t->lastUl) {
        t->lastDl = dlnow;
        t->lastUl = ulnow;
        t->Progress();
        return 0;
    }
    // A GET uploads nothing (0 < 0 is false), so the receive limit applies to it from the start.
    const bool sending = ulnow < ultotal;
    const auto limit = sending ? t->sendIdle : t->receiveIdle;
    if (limit.count() > 0 && Clock::now() - t->lastProgress > limit)
        return 1;
    return 0;
}

// Widened before multiplying: 3000000 s gives 3000000000 ms, too much for 32 bits. Zero and
// negative values give 0, which OnXferInfo takes as no limit.
std::chrono::milliseconds Seconds(int32_t s)
{
    return std::chrono::milliseconds(s > 0 ? static_cast<int64_t>(s) * 1000 : 0);
}

}  // namespace

struct CurlHttpClient::Request {
    bool post = false;
    const std::string* body = nullptr;
    std::string* response = nullptr;
    const std::string* fileName = nullptr;
    std::string path;
    int32_t* status = nullptr;
    HttpTimeouts timeouts;
};

int64_t CurlHttpClient::Attempt(const Request& req)
{
    // OnBody appends, so without this a repeat would join its body to the remains of the failed
    // attempt's.
    if (req.response)
        req.response->clear();
    if (req.status)
        *req.status = 0;
    GlobalInit();

    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return CURLE_FAILED_INIT;
    CURLU* url = curl_url();
    struct curl_slist* headers = nullptr;
    Transfer t;
    t.response = req.response;
    t.fileName = req.fileName;
    t.limit = bodyLimit_;
    t.sendIdle = Seconds(req.timeouts.send);
    t.receiveIdle = Seconds(req.timeouts.receive);
    t.abort = abort_;

    CURLcode rc = CURLE_OK;
    // Runs once; a break leads to the shared cleanup below with rc already set.
    do {
        if (url == nullptr) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        const std::string path = (!req.path.empty() && req.path[0] == '/') ? req.path : "/" + req.path;
        if (curl_url_set(url, CURLUPART_SCHEME, secure_ ? "https" : "http", 0) != CURLUE_OK ||
            curl_url_set(url, CURLUPART_HOST, host_.c_str(), 0) != CURLUE_OK ||
            (port_ != 0 && curl_url_set(url, CURLUPART_PORT, std::to_string(port_).c_str(), 0) != CURLUE_OK) ||
            curl_url_set(url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
            rc = CURLE_URL_MALFORMAT;
            break;
        }
        curl_easy_setopt(curl, CURLOPT_CURLU, url);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        // Without a positive value curl's own default connect time-out stays in force.
        if (req.timeouts.connect > 0)
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeouts.connect) * 1000L);

        // A header name with nothing after the colon removes the header curl would add itself;
        // "Expect:" below likewise avoids waiting for a 100 Continue.
        headers = curl_slist_append(headers, "Accept:");
        if (req.post) {
            const std::string length = "Content-Length: " + std::to_string(req.body->size());
            headers = curl_slist_append(headers, length.c_str());
            headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            // curl keeps this pointer without copying, so the body must stay unchanged until the
            // transfer ends. The explicit size above lets it contain zero bytes.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnXferInfo);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        // curl calls OnXferInfo only with this at 0; otherwise neither the idle limits nor the
        // deadline would act during a transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        rc = curl_easy_perform(curl);
        if (rc == CURLE_WRITE_ERROR && t.tooLarge)
            rc = CURLE_FILESIZE_EXCEEDED;
        if (req.status) {
            long code = 0;
            if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
                *req.status = static_cast<int32_t>(code);
        }
    } while (false);

    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_url_cleanup(url);
    // An attempt abandoned from the progress callback ended with code 42 from curl.
    return t.abandoned ? HttpAbort::kAbandoned : static_cast<int64_t>(rc);
}

// The policy counts repeats, so retries = 2 allows up to three attempts. Only a failed transfer is
// repeated: a complete reply with HTTP status 500 is code 0 here and returns at once, leaving the
// status to the caller.
ErrorCode CurlHttpClient::Run(const Request& req, const RetryPolicy& retry)
{
    int32_t n = retry.retries;
    for (;;) {
        if (abort_ && abort_->Expired()) {
            // No attempt past the deadline; the outputs read as after a failed attempt.
            if (req.response)
                req.response->clear();
            if (req.status)
                *req.status = 0;
            return ErrorCode(HttpAbort::kAbandoned, std::string());
        }
        ErrorCode result(Attempt(req), std::string());
        if (result.code == 0 || result.code == HttpAbort::kAbandoned || n <= 0)
            return result;
        const std::chrono::milliseconds pause(retry.delayMs);
        if (abort_)
            abort_->Pause(pause);  // ends at once on a request to stop
        else
            std::this_thread::sleep_for(pause);
        --n;
    }
}

ErrorCode CurlHttpClient::Get(std::string& response, const std::string& path, int32_t* status,
                              const RetryPolicy& retry, const HttpTimeouts& timeouts)
{
    Request req;
    req.response = &response;
    req.path = path;
    req.status = status;
    req.timeouts = timeouts;
    return Run(req, retry);
}

ErrorCode CurlHttpClient::Post(const std::string& body, std::string& response, const std::string& path,
                               int32_t* status, const RetryPolicy& retry, const HttpTimeouts& timeouts)
{
    Request req;
    req.post = true;
    req.body = &body;
    req.response = &response;
    req.path = path;
    req.status = status;
    req.timeouts = timeouts;
    return Run(req, retry);
}

// response stays null in the Request, which is what sends OnBody to its file branch.
ErrorCode CurlHttpClient::PostToFile(const std::string& body, const std::string& fileName, const std::string& path,
                                     int32_t* status, const RetryPolicy& retry, const HttpTimeouts& timeouts)
{
    Request req;
    req.post = true;
    req.body = &body;
    req.fileName = &fileName;
    req.path = path;
    req.status = status;
    req.timeouts = timeouts;
    return Run(req, retry);
}

}  // namespace ZaZaza
